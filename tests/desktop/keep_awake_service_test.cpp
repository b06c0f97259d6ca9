/*
 * Checks that the keep-awake flag follows enable and disable alone and does not count calls: two
 * enables are undone by one disable, and a further disable changes nothing.
 */
#include "desktop/keep_awake_service.h"

#include "platform/keep_awake.h"

#include <gtest/gtest.h>

using namespace zorbel;

TEST(KeepAwakeService, EnableAndDisableTrackTheStateWhateverTheSystemSays) {
    KeepAwakeService::setInhibitor(SleepInhibitor::create());
    EXPECT_FALSE(KeepAwakeService::isOn());
    KeepAwakeService::enable();
    KeepAwakeService::enable();
    EXPECT_TRUE(KeepAwakeService::isOn());
    KeepAwakeService::disable();
    EXPECT_FALSE(KeepAwakeService::isOn());
    KeepAwakeService::disable();
    EXPECT_FALSE(KeepAwakeService::isOn());
}
