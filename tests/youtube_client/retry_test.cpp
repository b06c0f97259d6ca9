/*
 * Runs retry() on operations that fail in a scripted way and checks how often they run, which
 * failure comes out and how much time the pauses take. Each test hands a list of throwing
 * functions to runRetry, which wraps them in the coroutine failing(), drives it to its end and
 * returns the counts. The expected numbers follow from a budget of 5 from which each failure takes
 * its cost. Time is virtual, so the pauses can be measured without real waiting.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/retry.h"

using namespace zorbel;
using zorbel::test::runSync;

namespace {

const QUrl kUrl(QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
const VideoId kId(QStringLiteral("dQw4w9WgXcQ"));

class RetryTest : public ::testing::Test {
protected:
    // Declared before the client, so the virtual clock is in place first and goes away last.
    test::VirtualTime time; // the back-offs are on the test's clock
    std::shared_ptr<YoutubeHttpClient> client = std::make_shared<YoutubeHttpClient>();
};

// An operation whose run i does failures[i] (the last entry for every later run); an empty entry
// succeeds with 42.
QCoro::Task<int> failing(std::shared_ptr<int> runs, std::shared_ptr<std::vector<std::function<void()>>> failures) {
    // The list must not be empty, as its last entry serves the later runs. With one entry the
    // index stays 0, so that failure repeats for ever.
    const std::size_t i = std::min(std::size_t(*runs), failures->size() - 1);
    // Counted before the failure is thrown, so that a failed run counts too.
    ++*runs;
    if (const auto &fail = (*failures)[i]) fail();
    co_return 42;
}

struct RunResult {
    int runs = 0;
    std::exception_ptr failure;
    qint64 virtualMs = 0;
};

// The counter and the list are shared pointers because every run starts a new coroutine that takes
// its own copies, and the count must still be readable here after the last one has ended.
RunResult runRetry(std::shared_ptr<YoutubeHttpClient> client, std::vector<std::function<void()>> failures) {
    auto runs = std::make_shared<int>(0);
    auto list = std::make_shared<std::vector<std::function<void()>>>(std::move(failures));
    RunResult r;
    const qint64 start = Clock::monotonicMs();
    try {
        EXPECT_EQ(runSync(retry(client, [runs, list]() { return failing(runs, list); })), 42);
    } catch (...) {
        r.failure = std::current_exception();
    }
    r.virtualMs = Clock::monotonicMs() - start;
    r.runs = *runs;
    return r;
}

// The pointer must not be null, since std::rethrow_exception needs an exception. A class derived
// from E matches as well.
template <typename E>
bool holds(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST_F(RetryTest, RunsByTheCostOfTheFailure) {
    struct Case {
        const char *name;
        std::function<void()> fail;
        int runs;
        bool (*sameKind)(std::exception_ptr);
    };
    // The run counts come from the budget of 5. A fatal failure costs 3: 5, 2, -1 makes two runs.
    // A rate limit costs 2: 5, 3, 1, -1 makes three. A cost of 1 allows five, and the rows with
    // one run end at the first failure.
    const Case cases[] = {
        {"fatal", [] { throw FatalFailureException::httpRequest("GET", kUrl, 403); }, 2, holds<FatalFailureException>},
        {"rate limit", [] { throw RequestLimitExceededException::httpRequest("GET", kUrl); }, 3, holds<RequestLimitExceededException>},
        {"unavailable", [] { throw VideoUnavailableException::unavailable(kId); }, 1, holds<VideoUnavailableException>},
        {"purchase", [] { throw VideoRequiresPurchaseException(kId); }, 1, holds<VideoRequiresPurchaseException>},
        {"unplayable", [] { throw VideoUnplayableException::unplayable(kId, "r"); }, 1, holds<VideoUnplayableException>},
        {"transient", [] { throw TransientFailureException("Video watch page is broken."); }, 5, holds<TransientFailureException>},
        {"network", [] { throw HttpClientError(HttpClientError::Kind::Transport, "Connection refused"); }, 5, holds<HttpClientError>},
        {"format", [] { throw FormatException("Invalid date format"); }, 5, holds<FormatException>},
        {"program error", [] { throw ArgumentError("idOrUrl", "x", "Invalid YouTube video ID or URL"); }, 1, holds<ArgumentError>},
        {"missing value", [] { throw MissingValueError("no set-cookie"); }, 1, holds<MissingValueError>},
    };
    for (const Case &c : cases) {
        const RunResult r = runRetry(client, {c.fail});
        EXPECT_EQ(r.runs, c.runs) << c.name;
        EXPECT_TRUE(c.sameKind(r.failure)) << c.name;
        // 500 ms (virtual) between runs.
        EXPECT_GE(r.virtualMs, (c.runs - 1) * 500) << c.name;
    }
}

TEST_F(RetryTest, SuccessAfterFailuresGivesTheResultAndMixedFailuresShareOneBudget) {
    // The nullptr becomes an empty function, which makes the third run succeed.
    const RunResult ok = runRetry(client, {[] { throw TransientFailureException("a"); }, [] { throw TransientFailureException("b"); }, nullptr});
    EXPECT_FALSE(ok.failure);
    EXPECT_EQ(ok.runs, 3);
    // 5 - 2 (rate limit) - 1 (transient) = 2, then a fatal failure (3) ends it.
    const RunResult mixed = runRetry(client, {[] { throw RequestLimitExceededException::httpRequest("GET", kUrl); },
                                        [] { throw TransientFailureException("t"); },
                                        [] { throw FatalFailureException("f"); }});
    EXPECT_EQ(mixed.runs, 3);
    EXPECT_TRUE(holds<FatalFailureException>(mixed.failure));
}

TEST_F(RetryTest, AClosedClientTurnsTheNextFailureIntoTheClosedException) {
    // The lambda closes the client during the run, so the failure thrown right after meets a
    // closed client. One transient failure would otherwise leave budget for four more runs.
    auto c = client;
    const RunResult r = runRetry(client, {[c] {
        c->close();
        throw TransientFailureException("dropped");
    }});
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(holds<HttpClientClosedException>(r.failure));
    // A program error still passes as it is.
    const RunResult p = runRetry(client, {[] { throw ArgumentError("a", "b", "c"); }});
    EXPECT_TRUE(holds<ArgumentError>(p.failure));
}

} // namespace
