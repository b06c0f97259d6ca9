/*
 * Checks HomeQml::isSnoozed against a table of stored values, from a missing one through the edges
 * of the time limit to malformed text. The current time is passed in as a fixed number, so the
 * result does not depend on when the test runs.
 */
#include "app/home_qml.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

// The update banner's snooze: "<version>|<ms>" keeps the same version away for 72 hours.
TEST(UpdateSnooze, HoldsTheSameVersionForSeventyTwoHours) {
    const qint64 now = 1'800'000'000'000;
    const auto at = [](qint64 ms) { return QVariant(QStringLiteral("2.1.0|") + QString::number(ms)); };
    struct Case {
        const char *name;
        QVariant stored;
        bool snoozed;
    };
    // The limit is 72 × 3600 × 1000 = 259'200'000 ms and is exclusive: that exact age no longer
    // snoozes, one millisecond less does.
    const Case cases[] = {
        {"nothing stored", QVariant(), false},
        {"closed a second ago", at(now - 1000), true},
        {"72 hours less a millisecond", at(now - 259'199'999), true},
        {"72 hours", at(now - 259'200'000), false},
        {"a time later than now", at(now + 5000), true},
        {"another version", QVariant(QStringLiteral("2.1.1|") + QString::number(now)), false},
        {"a version that only starts the same", QVariant(QStringLiteral("2.1.0 |") + QString::number(now)), false},
        {"no bar", QVariant(QStringLiteral("2.1.0")), false},
        {"two bars", QVariant(QStringLiteral("2.1.0|1|2")), false},
        {"not a number", QVariant(QStringLiteral("2.1.0|soon")), false},
        {"an integer, not a text", QVariant(qint64(5)), false},
    };
    for (const Case &c : cases) EXPECT_EQ(HomeQml::isSnoozed(c.stored, QStringLiteral("2.1.0"), now), c.snoozed) << c.name;
}

} // namespace
