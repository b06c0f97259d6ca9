#pragma once

// Measures how fast the connection downloads from one URL of the user's choice: the body is counted
// over the time since the request was sent, until 10 MiB are in and half a second has passed (a
// fast link brings 10 MiB sooner than that), or the body ends, or 1 GiB is in. A body below 10 MiB
// is rated only when it took at least half a second and came in more than two arrivals: a server
// that waits, then sends a small body at once, shows its wait and nothing of the link. A body of
// 10 MiB or more is rated however quickly it came (a fast link with a finite file). Nor does a body
// below 10 MiB that came as one burst, however many reads it took and whatever wait came before it:
// its own reads must spread over half a second, from the first to the last.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

class HttpClient;

class SpeedTestService {
public:
    // Reading stops once this much is in and kMinElapsedMs have passed.
    static constexpr qint64 kEnoughBytes = 10 * 1024 * 1024;
    // ... and at this much in any case (a link of more than 2 GiB/s gets there sooner).
    static constexpr qint64 kCapBytes = qint64(1024) * 1024 * 1024;
    static constexpr qint64 kMinBytes = 32 * 1024;
    static constexpr qint64 kMinElapsedMs = 500;
    static constexpr std::chrono::milliseconds kHeadTimeout{30000};

    // What one measurement counted.
    struct Measurement {
        qint64 bytes = 0;
        qint64 elapsedMs = 0; // since the request was sent
        bool capped = false;  // stopped at the cap
        int arrivals = 0;     // the moments (whole milliseconds) at which pieces of the body came
        qint64 spreadMs = 0;  // from the first of those moments to the last
    };

    // Told while the body comes in, at most every kProgressPeriod and once at the end: the bytes
    // counted so far and how far the test has come, 0 to 1 (the count against what ends the
    // reading: the declared length when it is below 10 MiB, else 10 MiB).
    using Progress = std::function<void(qint64 bytes, double fraction)>;
    static constexpr std::chrono::milliseconds kProgressPeriod{100};
    static double fractionOf(qint64 bytes, std::optional<qint64> declaredLength);

    // Ends the test it is given to, at whatever point it is (even before its request, or in a body
    // that has stalled): the test then fails with HttpClientError(Closed) and rates nothing.
    class Stop {
    public:
        void operator()();

    private:
        friend class SpeedTestService;
        bool _stopped = false;
        std::weak_ptr<HttpClient> _client;
    };

    // The rate text of the URL ("12.3 MB/s"). Fails with an AppError for an empty URL text
    // (errSpeedTestEmpty) and for too little data (errInsufficientData); a bad URL, the 30 s limit
    // on the response head and connection failures pass through as they are.
    static QCoro::Task<QString> test(QString url, Progress progress = {}, std::shared_ptr<Stop> stop = {});

    // One GET of the URL: the body counted piece by piece until it ends, or until kEnoughBytes are
    // in and kMinElapsedMs have passed, or until capBytes are in.
    static QCoro::Task<Measurement> measure(QString url, qint64 capBytes = kCapBytes, Progress progress = {},
                                            std::shared_ptr<Stop> stop = {});
    // The rate text of a measurement, or the errInsufficientData failure when less than 32 KiB
    // came, or less than 10 MiB in under half a second, in one or two arrivals or spread over less
    // than half a second. Otherwise, whatever ended the reading (the body's end, enough bytes, the
    // cap), what came is rated over the time it took (at least a millisecond).
    static QString evaluate(const Measurement &m);
    // A rate in bytes per second as text, in units of 1024.
    static QString rateText(double bytesPerSecond);
};

} // namespace zorbel
