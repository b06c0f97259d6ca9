#pragma once

#include <chrono>

namespace zorbel {

// The back-off of automatic retries of a failed download.
struct RetryPolicy {
    int maxRetries = 3;

    // Wait before automatic retry number `attempt` (the count already raised): 2^(attempt+1) s,
    // the attempt clamped to 0..4 and the result to 2..30 s.
    static std::chrono::seconds delayFor(int attempt) {
        const int clamped = attempt < 0 ? 0 : (attempt > 4 ? 4 : attempt);
        int secs = 2 << clamped;
        if (secs < 2) secs = 2;
        if (secs > 30) secs = 30;
        return std::chrono::seconds(secs);
    }
};

} // namespace zorbel
