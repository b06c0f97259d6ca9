#pragma once

// retry: runs a whole request sequence again after recoverable failures, by cost. The budget is 5;
// a rate limit costs 2, a fatal HTTP failure 3, an unplayable, unavailable or purchase-only video 5,
// any other exception 1. Program errors pass through at once, and once the client is closed the
// next failure becomes HttpClientClosedException. Between runs it waits 500 ms (on the Clock).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "youtube_client/reverse_engineering/youtube_http_client.h"

namespace zorbel {

namespace retry_detail {
// The cost of a failure in budget points.
int cost(std::exception_ptr failure);
// Decides after a failed run: returns the failure to pass on (a program error, the closed client,
// a spent budget), or null to run again. Logs the retry line.
std::exception_ptr afterFailure(const YoutubeHttpClient &client, std::exception_ptr failure, int &budget);
} // namespace retry_detail

inline constexpr std::chrono::milliseconds kRetryWait{500};

// `operation` is called anew for every run; it must be safe to run again from its start.
template <typename T>
QCoro::Task<T> retryTask(std::shared_ptr<YoutubeHttpClient> client, std::function<QCoro::Task<T>()> operation) {
    int budget = 5;
    for (;;) {
        std::exception_ptr failure;
        try {
            // The task is held in a local, built outside the co_await statement (see the compiler
            // traps in docs/architecture.md).
            auto running = operation();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(running);
                co_return;
            } else {
                co_return co_await std::move(running);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (auto passOn = retry_detail::afterFailure(*client, failure, budget)) std::rethrow_exception(passOn);
        auto waiting = delay(kRetryWait);
        co_await std::move(waiting);
    }
}

template <typename F>
auto retry(std::shared_ptr<YoutubeHttpClient> client, F operation) {
    using T = typename std::invoke_result_t<F &>::value_type;
    return retryTask<T>(std::move(client), std::function<QCoro::Task<T>()>(std::move(operation)));
}

} // namespace zorbel
