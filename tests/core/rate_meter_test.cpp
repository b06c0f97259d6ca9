#include "core/rate_meter.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>

using namespace zorbel;

namespace {

constexpr double kRate = 5.0 * 1024 * 1024; // bytes per second

struct Feed {
    const char *name;
    qint64 periodMs; // the server lets a period's bytes go at once
    qint64 tickJitterMs; // how late a tick may come (a real timer), in a repeating pattern
};

} // namespace

// A steady 5 MiB/s reads 5 MiB/s at every tick once the first window has passed, however the
// server bunches its bytes and however late the ticks come.
TEST(RateMeter, ASteadyRateReadsSteadyWhateverTheBursts) {
    const Feed feeds[] = {
        {"smooth", 10, 0},         {"quarter-second bursts", 250, 0}, {"0.4 s bursts", 400, 0},
        {"0.7 s bursts", 700, 0},  {"one-second bursts", 1000, 0},    {"one-second bursts, late ticks", 1000, 12},
        {"0.4 s bursts, late ticks", 400, 12},
    };
    for (const Feed &f : feeds) {
        RateMeter meter;
        meter.start(0);
        const qint64 perBurst = qint64(kRate * double(f.periodMs) / 1000.0);
        qint64 nextBurst = 0;
        QStringList read;
        bool steady = true;
        for (int k = 1; k <= 60; ++k) {
            const qint64 tick = 250 * k + (f.tickJitterMs ? (k * 7) % (f.tickJitterMs + 1) : 0);
            for (; nextBurst <= tick; nextBurst += f.periodMs) meter.add(nextBurst, perBurst);
            const double rate = meter.tick(tick);
            read << QString::number(rate / 1048576.0, 'f', 2);
            // The first window (six ticks) holds the first burst, whose bytes have no time of their own.
            if (tick >= 2000 && std::abs(rate - kRate) > kRate * 0.01) steady = false;
        }
        EXPECT_TRUE(steady) << f.name << ": " << read.join(' ').toStdString();
    }
}

// Bytes that stop: less at once, and no speed after six ticks without a byte (not after five);
// bytes again: their own rate at once.
TEST(RateMeter, AStallReadsLessAtOnceAndNothingAfterSixTicks) {
    RateMeter meter;
    meter.start(0);
    double before = 0;
    qint64 at = 0;
    for (int k = 1; k <= 12; ++k) {
        for (; at < 250 * k; at += 10) meter.add(at, 52429); // 5 MiB/s in blocks every 10 ms
        before = meter.tick(250 * k);
    }
    EXPECT_NEAR(before, kRate, kRate * 0.01);
    // The last block came at 2990 ms; the ticks go on at 3250, 3500, ...
    double previous = before;
    for (int k = 13; k <= 17; ++k) {
        const double rate = meter.tick(250 * k);
        EXPECT_LT(rate, previous) << "tick " << k;
        EXPECT_GT(rate, 0) << "tick " << k;
        previous = rate;
    }
    EXPECT_EQ(meter.tick(250 * 18), 0);
    // Bytes again, at 2.5 MiB/s: that rate at the next tick, not one spread over the stall.
    for (at = 250 * 18 + 5; at < 250 * 19; at += 10) meter.add(at, 26214);
    EXPECT_NEAR(meter.tick(250 * 19), kRate / 2, kRate * 0.01);
}

// What came at the very moment of the start counts; a meter started again forgets what it saw.
TEST(RateMeter, TheStartCountsAndARestartForgets) {
    RateMeter meter;
    meter.start(1000);
    meter.add(1000, 1310720);
    EXPECT_DOUBLE_EQ(meter.tick(1250), 1310720 * 4.0);
    meter.start(2000);
    EXPECT_EQ(meter.tick(2250), 0);
    meter.add(2300, 100);
    meter.add(2300, 100); // one moment, one arrival
    // From the start to that arrival: the quiet since is no longer than that first gap.
    EXPECT_DOUBLE_EQ(meter.tick(2500), 200 * 1000.0 / 300.0);
}
