/*
 * Checks how notification bodies are escaped, and that with no session bus to reach a notification
 * ends up as a line in the log.
 */
#include "desktop/notification_service.h"

#include "platform/notifications.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

TEST(NotificationService, BodiesAreEscapedSoMarkupShowsAsWritten) {
    struct Case {
        const char *in;
        const char *out;
    };
    // The double quotes of an attribute are escaped as well, and an ampersand becomes &amp; only
    // once: the &lt; made from a bracket is not escaped again.
    for (const Case c : {Case{"plain.zip", "plain.zip"}, Case{"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
                         Case{"a & b", "a &amp; b"}, Case{"<img src=\"http://x/\">", "&lt;img src=&quot;http://x/&quot;&gt;"}})
        EXPECT_EQ(FreedesktopNotifier::escapeBody(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(NotificationService, WithoutADesktopServiceToastsGoToTheLog) {
    // The test machine's session bus (when there is one) carries no notification server.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorbel-test-bus");
    NotificationService::setNotifier(std::make_unique<FreedesktopNotifier>());
    // Capturing starts before show(), which is what writes both lines checked below.
    test::LogCapture log;
    runSync(NotificationService::show(QStringLiteral("Zorbel"), QStringLiteral("file.zip finished")));
    // show() has already set the notifier up, so this explicit call must not add a second "no
    // desktop notification service" line.
    runSync(NotificationService::initialize());
    EXPECT_EQ(log.matching(QStringLiteral("no desktop notification service")).size(), 1) << "set up once";
    EXPECT_TRUE(log.contains(QStringLiteral("Notification: Zorbel — file.zip finished")));
}
