/*
 * Pins down the exact texts and values of the small conversions: byte sizes, speeds, remaining
 * times, view counts, retry delays, typed JSON reads and writes, and ISO dates. Most tests walk a
 * table whose rows sit on both sides of a limit, where a changed comparison or rounding shows
 * first. The size formatters differ on purpose in where a unit starts and how many decimals it
 * gets, so a change to one can't simply be copied to another. The failing input is streamed into
 * the table checks to tell which row broke.
 */
#include "core/format.h"
#include "core/json.h"
#include "models/retry_policy.h"
#include "services/social/social_fetch.h"

#include <limits>

#include <gtest/gtest.h>

using namespace zorbel;

// A unit starts just above its limit: 1024 is still bytes and 1025 is "1 KB". KB is shown whole,
// MB and GB with one decimal.
TEST(SizeText, FollowsTheUnitsAndRoundsHalvesUp) {
    const struct {
        qint64 bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1024, "1024 B"},
        {1025, "1 KB"},
        {1536, "2 KB"}, // 1.5 KB: halves go up
        {1048576, "1024 KB"},
        {1048577, "1.0 MB"},
        {1310720, "1.3 MB"}, // 1.25 MB
        {1258291, "1.2 MB"},
        {1073741824, "1024.0 MB"},
        {1073741825, "1.0 GB"},
        {3221225472LL, "3.0 GB"},
        {1610612736LL, "1.5 GB"},
    };
    for (const auto &c : cases) EXPECT_EQ(sizeText(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    EXPECT_EQ(speedText(1536), QStringLiteral("2 KB/s"));
}

// The one remaining-time rule of the transfers and the torrents.
TEST(EtaText, SecondsThenMinutesAboveAMinuteThenHoursAboveAnHour) {
    // Exactly 60 and 3600 stay in the smaller form. Above an hour the seconds are dropped, not
    // rounded: 7385 is 2 h 3 min 5 s and reads "2h 3m". Hours don't turn into days.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0s"},          {1, "1s"},          {59, "59s"},       {60, "60s"},      {61, "1m 1s"},
        {3599, "59m 59s"},  {3600, "60m 0s"},   {3601, "1h 0m"},   {7322, "2h 2m"},  {7385, "2h 3m"},
        {90061, "25h 1m"},
    };
    for (const auto &[s, text] : cases) EXPECT_EQ(etaText(s), QString::fromLatin1(text)) << s;
}

// Only a stored record's size text is read back; past what a byte count holds it stays at 2^62.
TEST(StoredSizeText, TheFirstNumberAndUnitAnyCase) {
    // Text that doesn't parse gives 0, including a number with two dots. A fraction of a byte is
    // rounded, so "0.5 b" is 1. The last row is 2^33 times 2^30, or 2^63, one more than a qint64
    // can hold, and so gets the capped value.
    const std::pair<const char *, qint64> cases[] = {
        {"1.5 GB", 1610612736}, {"512 KB", 524288}, {"2.0 MB", 2097152}, {"17 B", 17},
        {"~", 0},               {"", 0},            {"1.2.3 MB", 0},     {"0.5 b", 1},
        {"1.5 kb", 1536},       {"3MB", 3145728},   {".", 0},            {"999999999999999999999999 GB", qint64(1) << 62},
        {"8589934592 GB", qint64(1) << 62},
    };
    for (const auto &[text, bytes] : cases) EXPECT_EQ(bytesOfStoredSizeText(QString::fromUtf8(text)), bytes) << text;
}

TEST(CompactSizeText, UsesTheLargestUnitWithOneDecimalUnder100) {
    struct Case {
        qint64 bytes;
        const char *text;
    };
    constexpr qint64 KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
    // Here 1024 is already "1.0 KB", unlike in sizeText. From 100 upwards the decimal goes: 99 KB
    // + 972 bytes is 99.949, shown as 99.9, and the next row is plain "100 KB". GB is the largest
    // unit, so 2048 GB stays as it is.
    const Case cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.3 KB"}, // 1.25 KB: halves go up
        {99 * KiB + 972, "99.9 KB"},
        {100 * KiB, "100 KB"},
        {150 * MiB, "150 MB"},
        {100 * MiB, "100 MB"},
        {5 * GiB + GiB / 4, "5.3 GB"},
        {2048 * GiB, "2048 GB"},
    };
    for (const Case &c : cases) EXPECT_EQ(compactSizeText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(TorrentAndUpdateSizes, StopAtMegabytes) {
    constexpr qint64 MiB = 1048576, GiB = 1024 * MiB;
    // The unit changes exactly at 1024 and at 1 MiB. One byte below 1 MiB is still counted in KB
    // and rounds up to "1024 KB". There is no GB step, so 5 GiB reads 5 * 1024 = 5120.0 MB.
    const std::pair<qint64, const char *> torrent[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1535, "1 KB"}, {1536, "2 KB"}, {MiB - 1, "1024 KB"},
        {MiB, "1.0 MB"}, {MiB + MiB / 2, "1.5 MB"}, {5 * GiB, "5120.0 MB"},
    };
    for (const auto &[n, text] : torrent) EXPECT_EQ(torrentSizeText(n), QString::fromLatin1(text)) << n;
    // The number comes without a unit. Half of a tenth of a MiB is 52428.8 bytes, so 52428 rounds
    // down to 0.0 and 52429 up to 0.1.
    const std::pair<qint64, const char *> update[] = {{0, "0.0"}, {52428, "0.0"}, {52429, "0.1"}, {13107200, "12.5"}, {2 * GiB, "2048.0"}};
    for (const auto &[n, text] : update) EXPECT_EQ(megabytesText(n), QString::fromLatin1(text)) << n;
}

// The view count texts of a YouTube video (halves up) and of a site reader's video (via a double),
// side by side. They agree but for the millions: dividing as a double, a half that the double
// holds just below (1.15, 1.45, ...) goes down, where the halves rounded in integers all go up.
TEST(ViewCountText, HalvesUpAndViaADouble) {
    // The unit is chosen before rounding, so 999999 is "1000K" and not "1.0M". Negative counts are
    // written out in full, which also covers the smallest qint64, whose negation would overflow.
    // The largest qint64 guards the rounding as well: adding a half to it before dividing would
    // overflow.
    const struct {
        qint64 n;
        const char *youtube;
        const char *sites;
    } cases[] = {
        {0, "0 views", "0 views"},
        {-5, "-5 views", "-5 views"},
        {999, "999 views", "999 views"},
        {1000, "1K views", "1K views"},
        {1499, "1K views", "1K views"},
        {1500, "2K views", "2K views"},
        {12345, "12K views", "12K views"},
        {999999, "1000K views", "1000K views"},
        {1000000, "1.0M views", "1.0M views"},
        {1049999, "1.0M views", "1.0M views"},
        {1050000, "1.1M views", "1.1M views"},  // 1.05 is held just above
        {1150000, "1.2M views", "1.1M views"},  // 1.15 is held just below
        {1234567, "1.2M views", "1.2M views"},
        {1250000, "1.3M views", "1.3M views"},  // held exactly
        {1450000, "1.5M views", "1.4M views"},
        {9950000, "10.0M views", "9.9M views"},
        {987654321, "987.7M views", "987.7M views"},
        {999999950000LL, "1000000.0M views", "999999.9M views"},
        {std::numeric_limits<qint64>::max(), "9223372036854.8M views", "9223372036854.8M views"},
        {std::numeric_limits<qint64>::min(), "-9223372036854775808 views", "-9223372036854775808 views"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(viewCountText(c.n), QString::fromLatin1(c.youtube)) << c.n;
        EXPECT_EQ(viewCountText(c.n, MillionsRounding::viaDouble), QString::fromLatin1(c.sites)) << c.n;
        // The social reader's own function must give the same text as the double variant, so the
        // two have to change together.
        EXPECT_EQ(social::fmtCount(c.n), QString::fromLatin1(c.sites)) << c.n;
    }
}

TEST(RetryPolicy, DelayDoublesAndIsClampedTo2And30Seconds) {
    // The delay is 2^(attempt + 1) seconds: attempt 3 gives 16, and attempt 4 would give 32 but is
    // held at 30. Negative attempts get the 2 s minimum. Attempt 100 shows that the doubling must
    // be bounded before it overflows.
    const std::pair<int, int> cases[] = {{-3, 2}, {0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {100, 30}};
    for (auto [attempt, secs] : cases) EXPECT_EQ(RetryPolicy::delayFor(attempt).count(), secs) << attempt;
}

TEST(JsonReads, WrongKindsFailAndNullIsAbsent) {
    // The same value is stored as 5 and as 5.0 because the two are different kinds: an integer may
    // be read as a double, but a real is refused as an integer even when it has no fraction.
    const Json obj = Json::parse(R"({"i":5,"r":5.0,"s":"x","b":true,"n":null})");
    EXPECT_EQ(json::optInt(obj, "i"), 5);
    EXPECT_THROW(json::optInt(obj, "r"), JsonTypeError);
    EXPECT_EQ(json::optDouble(obj, "i"), 5.0);
    EXPECT_THROW(json::optString(obj, "i"), JsonTypeError);
    EXPECT_THROW(json::optBool(obj, "s"), JsonTypeError);
    EXPECT_FALSE(json::optString(obj, "n").has_value());
    EXPECT_FALSE(json::optString(obj, "missing").has_value());
    // The third argument is what a missing key gives.
    EXPECT_EQ(json::string(obj, "missing", "d"), QStringLiteral("d"));
}

TEST(JsonWrites, KeepKeyOrderAndTheRealFraction) {
    // The keys go in out of alphabetical order, so a sorting map would fail here. 100.0 must keep
    // its ".0", or it would be read back as an integer, which the typed reads treat differently.
    Json o;
    o["z"] = 1;
    o["a"] = 100.0;
    o["m"] = 45.5;
    EXPECT_EQ(json::dump(o), QByteArray(R"({"z":1,"a":100.0,"m":45.5})"));
}

TEST(IsoDateTime, WritesMillisecondsAndReadsTheCommonForms) {
    // The 42 ms must be padded to three digits, since ".42" would mean 420 ms.
    const QDateTime t(QDate(2024, 3, 9), QTime(7, 5, 3, 42), Qt::LocalTime);
    EXPECT_EQ(formatIsoLocal(t), QStringLiteral("2024-03-09T07:05:03.042"));
    EXPECT_EQ(parseIsoDateTime(QStringLiteral("2024-03-09T07:05:03.042")), t);
    // Digits past the milliseconds are dropped, so .042123 equals .042. A date alone means
    // midnight, local time.
    EXPECT_EQ(parseIsoDateTime(QStringLiteral("2024-03-09T07:05:03.042123")), t);
    EXPECT_EQ(parseIsoDateTime(QStringLiteral("2024-03-09 07:05:03.042")), t);
    EXPECT_EQ(parseIsoDateTime(QStringLiteral("2024-03-09")), QDateTime(QDate(2024, 3, 9), QTime(0, 0), Qt::LocalTime));
    const auto utc = parseIsoDateTime(QStringLiteral("2024-01-02T15:00:12Z"));
    // The result is an optional, so the test must stop here if it is empty, before the next line
    // dereferences it.
    ASSERT_TRUE(utc);
    EXPECT_EQ(utc->toUTC(), QDateTime(QDate(2024, 1, 2), QTime(15, 0, 12), Qt::UTC));
    const auto offset = parseIsoDateTime(QStringLiteral("2024-01-02T15:00:12+02:00"));
    ASSERT_TRUE(offset);
    // The offset is subtracted to reach UTC: 15:00:12 at +02:00 is 13:00:12.
    EXPECT_EQ(offset->toUTC(), QDateTime(QDate(2024, 1, 2), QTime(13, 0, 12), Qt::UTC));
    // Month 13 and hour 25 must be refused, not carried over into the next year or day. The
    // trailing newline shows that the whole text has to match, not just its start.
    for (const char *bad : {"", "yesterday", "2024-13-01", "2024-01-02T25:00", "2024-01-02\n"})
        EXPECT_FALSE(parseIsoDateTime(QString::fromLatin1(bad))) << bad;
}
