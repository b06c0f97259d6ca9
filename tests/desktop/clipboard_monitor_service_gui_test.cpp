#include "desktop/clipboard_monitor_service.h"

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::waitUntil;

TEST(ClipboardMonitorService, OffersNewTextsThatHoldALink) {
    test::VirtualTime time;
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("  see https://example.com/file.zip now  "));
    ClipboardMonitorService monitor;
    QStringList offered;
    monitor.onUrl = [&offered](QString text) { offered << text; };
    monitor.start();
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 1; }));
    EXPECT_EQ(offered[0], QStringLiteral("see https://example.com/file.zip now"));

    // The same text again, text without a link and an empty clipboard are ignored.
    test::spin(150ms);
    clipboard->setText(QStringLiteral("no link here, just ftp://x"));
    test::spin(150ms);
    clipboard->setText(QString());
    test::spin(150ms);
    EXPECT_EQ(offered.size(), 1);

    clipboard->setText(QStringLiteral("http://a.example/b"));
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 2; }));
    EXPECT_EQ(offered[1], QStringLiteral("http://a.example/b"));

    // Stop forgets the last text: after a restart the same link is offered again.
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    monitor.start();
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 3; }));
    EXPECT_EQ(offered[2], QStringLiteral("http://a.example/b"));
    monitor.stop();
    Clock::reset();
}

TEST(ClipboardMonitorService, WhatIsOfferedFromASeriesOfCopies) {
    // Each step: what is copied, and what the check offers (empty: nothing).
    struct Step {
        const char *copied;
        const char *offered;
    } steps[] = {
        {"https://example.com/a.zip", "https://example.com/a.zip"},
        {"https://example.com/a.zip", ""},                      // the same link again
        {"  https://example.com/a.zip \n", ""},                 // the same once trimmed
        {"HTTPS://EXAMPLE.COM/B.ZIP", ""},                      // the scheme is matched as written
        {"read http://example.com/c.mp4 later", "read http://example.com/c.mp4 later"}, // whole text
        {"", ""},                                               // empty: nothing, and not remembered
        {"read http://example.com/c.mp4 later", ""},
        {"plain words", ""},
        {"https://example.com/a.zip", "https://example.com/a.zip"}, // another text came in between
        {"mailto:someone@example.com ftp://example.com/x", ""},
    };
    QClipboard *clipboard = QGuiApplication::clipboard();
    ClipboardMonitorService monitor;
    QStringList offered;
    monitor.onUrl = [&offered](QString text) { offered << text; };
    for (const Step &step : steps) {
        clipboard->setText(QString::fromUtf8(step.copied));
        offered.clear();
        monitor.check();
        EXPECT_EQ(offered.join(QLatin1Char('|')), QString::fromUtf8(step.offered)) << step.copied;
    }
    // A failing read or receiver is skipped; the next check goes on.
    monitor.readText = []() -> QString { throw std::runtime_error("no clipboard"); };
    EXPECT_NO_THROW(monitor.check());
    monitor.readText = []() { return QStringLiteral("https://example.com/d"); };
    monitor.onUrl = [](QString) { throw std::runtime_error("receiver failed"); };
    EXPECT_NO_THROW(monitor.check());
}

TEST(ClipboardMonitorService, ChecksEveryTwoSecondsOfTheClock) {
    test::VirtualTime time;
    ClipboardMonitorService monitor;
    QList<qint64> checks;
    monitor.readText = [&checks]() {
        checks << Clock::monotonicMs();
        return QString();
    };
    const qint64 started = Clock::monotonicMs();
    monitor.start();
    EXPECT_TRUE(checks.isEmpty()) << "the first check comes after one period, not at start";
    ASSERT_TRUE(waitUntil([&checks]() { return checks.size() >= 3; }));
    monitor.stop();
    // Timers may fire a little early, never a period short.
    EXPECT_GE(checks[0] - started, 1800);
    for (qsizetype i = 1; i < checks.size(); ++i) EXPECT_GE(checks[i] - checks[i - 1], 1800) << i;
    const qsizetype seen = checks.size();
    test::spin(200ms);
    EXPECT_EQ(checks.size(), seen) << "stopped: no more checks";
    Clock::reset();
}
