#pragma once

// Measures how fast the connection downloads from one URL of the user's choice: at most 10 MiB of
// the body are counted over the time since the response head arrived.

#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace zorbel {

class SpeedTestService {
public:
    static constexpr qint64 kMaxBytes = 10 * 1024 * 1024;
    static constexpr qint64 kMinBytes = 32 * 1024;
    static constexpr qint64 kMinElapsedMs = 500;
    static constexpr std::chrono::milliseconds kHeadTimeout{30000};

    // What one measurement counted.
    struct Measurement {
        qint64 bytes = 0;
        qint64 elapsedMs = 0;
    };

    // The rate text of the URL ("12.3 MB/s"). Fails with an AppError for an empty URL text
    // (errSpeedTestEmpty) and for too little data (errInsufficientData); a bad URL, the 30 s limit
    // on the response head and connection failures pass through as they are.
    static QCoro::Task<QString> test(QString url);

    // One GET of the URL: the body counted piece by piece, the reading stopped once 10 MiB are in.
    static QCoro::Task<Measurement> measure(QString url);
    // The rate text of a measurement, or the errInsufficientData failure.
    static QString evaluate(const Measurement &m);
    // A rate in bytes per second as text, in units of 1024.
    static QString rateText(double bytesPerSecond);
};

} // namespace zorbel
