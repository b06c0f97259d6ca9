#include "desktop/clipboard_monitor_service.h"

#include "core/clock.h"
#include "support/event_loop.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::waitUntil;

TEST(ClipboardMonitorService, OffersNewTextsThatHoldALink) {
    Clock::setSpeedup(40);
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("  see https://example.com/file.zip now  "));
    ClipboardMonitorService monitor;
    QStringList offered;
    monitor.onUrl = [&offered](QString text) { offered << text; };
    monitor.start();
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 1; }, 5s));
    EXPECT_EQ(offered[0], QStringLiteral("see https://example.com/file.zip now"));

    // The same text again, text without a link and an empty clipboard are ignored.
    test::spin(150ms);
    clipboard->setText(QStringLiteral("no link here, just ftp://x"));
    test::spin(150ms);
    clipboard->setText(QString());
    test::spin(150ms);
    EXPECT_EQ(offered.size(), 1);

    clipboard->setText(QStringLiteral("http://a.example/b"));
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 2; }, 5s));
    EXPECT_EQ(offered[1], QStringLiteral("http://a.example/b"));

    // Stop forgets the last text: after a restart the same link is offered again.
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    monitor.start();
    ASSERT_TRUE(waitUntil([&offered]() { return offered.size() == 3; }, 5s));
    EXPECT_EQ(offered[2], QStringLiteral("http://a.example/b"));
    monitor.stop();
    Clock::reset();
}
