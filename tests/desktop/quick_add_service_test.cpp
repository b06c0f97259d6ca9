/*
 * Checks that quick-add stays off after a failed registration, logs the reason, and writes nothing
 * more when it is then disabled or initialised as disabled.
 */
#include "desktop/quick_add_service.h"

#include "platform/hotkey.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

TEST(QuickAddService, WithoutSystemShortcutsRegisteringLogsAndStaysOff) {
    QuickAddService service(GlobalHotkey::create());
    test::LogCapture log;
    runSync(service.init(true, [](QString) {}));
    EXPECT_FALSE(service.isRegistered());
    EXPECT_TRUE(log.contains(QStringLiteral("Quick-add shortcut could not be registered: system-wide shortcuts are not available on this desktop")));
    // Emptied here so that the checks below only see lines written after the failed attempt.
    log.clear();
    runSync(service.setEnabled(false));
    EXPECT_TRUE(log.lines().isEmpty()) << "already off: nothing to release";
    runSync(service.init(false, [](QString) {}));
    EXPECT_TRUE(log.lines().isEmpty());
}
