// The quick-add hotkey on a real X display: Xvfb, key presses from xdotool, and a second program
// that grabbed Ctrl+Alt+V first. Each case runs this same binary again as a child on that
// display, with the xcb platform.

#include "desktop/quick_add_service.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"

#include "core/preferences.h"
#include "providers/download_provider.h"
#include "providers/settings_store.h"
#include "support/event_loop.h"
#include "support/x_display.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// xdotool on the child's display (DISPLAY is set for the child).
void xdotool(const QStringList &args) {
    QProcess tool;
    tool.start(q("xdotool"), args);
    // A failed assertion leaves only this helper, not the calling test, which goes on and then
    // fails at its own wait.
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// A provider with its preferences in a temporary folder.
struct ChildProvider {
    // Declared first, so it exists when the preferences path is built from it and is removed only
    // after the provider and the preferences are gone.
    QTemporaryDir temp;
    std::shared_ptr<FilePreferences> prefs = std::make_shared<FilePreferences>(temp.filePath(q("preferences.ini")));
    std::unique_ptr<DownloadProvider> provider;
    ChildProvider() {
        Preferences::setInstance(prefs);
        provider = std::make_unique<DownloadProvider>(nullptr);
        // The settings get the same preferences object as the global instance, so a test can read
        // the file to see what was saved.
        provider->settings->prefs = prefs;
        provider->settings->downloadDir = temp.filePath(q("downloads"));
    }
    ~ChildProvider() {
        // The provider goes while the global preferences are still set; they are cleared only
        // afterwards.
        provider.reset();
        Preferences::setInstance(nullptr);
    }
};

} // namespace

TEST(HotkeyOnDisplay, PressedAnywhereItHandsTheClipboardToTheDownloadCore) {
    // Missing tools skip the case instead of failing it.
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("xdotool")})) GTEST_SKIP() << "Xvfb, xdpyinfo or xdotool missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    display.runChild(q("HotkeyOnDisplay"), q("Child_PressedHotkey"));
}

TEST(HotkeyOnDisplay, HeldByAnotherProgramRegisteringFailsAndTheSettingTurnsOff) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("xdotool")})) GTEST_SKIP() << "Xvfb, xdpyinfo or xdotool missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    // Declared after the display, so it is destroyed before the display it runs on.
    QProcess holder;
    display.startChild(holder, q("HotkeyOnDisplay"), q("Child_HoldTheKey"));
    // Waits for the holder to report its grab; starting the second child earlier would let it win
    // the key. An early exit ends the wait too, and the next line turns that into a failure. peek
    // leaves the output in the buffer, so that message can still print it.
    ASSERT_TRUE(waitUntil([&holder] { return holder.state() == QProcess::NotRunning || holder.peek(4096).contains("holding"); }, 30s));
    ASSERT_EQ(holder.state(), QProcess::Running) << holder.readAll().toStdString();
    display.runChild(q("HotkeyOnDisplay"), q("Child_TakenKey"));
    // The holder would otherwise keep running for up to a minute.
    holder.kill();
    holder.waitForFinished(5000);
}

TEST(HotkeyOnDisplay, WithoutADisplayRegisteringFailsCleanly) {
    // This process runs offscreen: no X display, no desktop portal.
    LogCapture log;
    ChildProvider child;
    // Asking for the hotkey must not leave the setting on when registering fails: the value in
    // memory, the service's state and the saved file all have to say off.
    runSync(child.provider->setQuickAddHotkey(true));
    EXPECT_FALSE(child.provider->settings->quickAddHotkey);
    EXPECT_FALSE(QuickAddService::instance().isRegistered());
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: system-wide shortcuts are not available on this desktop")).size(), 1);
    // A second object opened on the same file reads what was really written, not what the provider
    // holds in memory.
    EXPECT_EQ(FilePreferences(child.temp.filePath(q("preferences.ini"))).getBool(q("quickAddHotkey")), false);
}

// The DISABLED_ prefix keeps googletest from running this case in a normal run, where there is no
// display for it; the parent case starts it by name.
TEST(HotkeyOnDisplay, DISABLED_Child_PressedHotkey) {
    ChildProvider child;
    DownloadProvider *provider = child.provider.get();
    QuickAddService &quickAdd = QuickAddService::instance();
    LogCapture log;
    runSync(quickAdd.init(true, [provider](QString text) { provider->handleQuickAdd(text); }));
    ASSERT_TRUE(quickAdd.isRegistered()) << log.lines().join(q("\n")).toStdString();

    // The wait condition stores the value it consumed, so the comparison needs no second call.
    std::optional<QString> shared;
    auto pressAndWait = [&](const QString &link) {
        Clipboard::setText(q("  see ") + link + q(" now "));
        spin(100ms);
        xdotool({q("key"), q("ctrl+alt+v")});
        EXPECT_TRUE(waitUntil([&] { return (shared = provider->consumeSharedUrl()).has_value(); })) << link.toStdString();
        EXPECT_EQ(shared.value_or(QString()), link);
        shared.reset();
    };
    pressAndWait(q("https://example.com/one.zip"));
    // The lock keys change the modifier state; the shortcut works with them on.
    xdotool({q("key"), q("Num_Lock")});
    // An X key grab matches the exact modifier state, and an active lock key is part of that
    // state, so a grab for Ctrl+Alt alone would miss this press.
    pressAndWait(q("https://example.com/two.zip"));
    xdotool({q("key"), q("Caps_Lock")});
    pressAndWait(q("https://example.com/three.zip"));
    // Each lock key is a toggle: both were on for the third link, and a second press turns them
    // off for the steps that follow.
    xdotool({q("key"), q("Num_Lock")});
    xdotool({q("key"), q("Caps_Lock")});

    // A text without a link: the core's miss.
    Clipboard::setText(q("just words"));
    spin(100ms);
    xdotool({q("key"), q("ctrl+alt+v")});
    EXPECT_TRUE(waitUntil([&] { return provider->consumeQuickAddMiss(); }));

    // Released: another program can take the combination now.
    runSync(quickAdd.setEnabled(false));
    EXPECT_FALSE(quickAdd.isRegistered());
    // A separate hotkey object plays the other program; it can register only if the service really
    // let go of the key.
    std::unique_ptr<GlobalHotkey> other = GlobalHotkey::create();
    QString error;
    EXPECT_TRUE(other->registerHotkey(q("Ctrl+Alt+V"), [] {}, &error)) << error.toStdString();
    // It has to release the key before the service can take it back.
    other->unregisterAll(&error);
    // And ours takes it again.
    runSync(quickAdd.setEnabled(true));
    EXPECT_TRUE(quickAdd.isRegistered());
    pressAndWait(q("https://example.com/four.zip"));
    // The service is a singleton that outlives this test, and its callback holds a plain pointer
    // to the provider, so the key is released before the provider is destroyed.
    runSync(quickAdd.setEnabled(false));
}

TEST(HotkeyOnDisplay, DISABLED_Child_HoldTheKey) {
    std::unique_ptr<GlobalHotkey> hotkey = GlobalHotkey::create();
    QString error;
    ASSERT_TRUE(hotkey->registerHotkey(q("Ctrl+Alt+V"), [] {}, &error)) << error.toStdString();
    // std::endl flushes; output to a pipe is buffered, and the parent would otherwise not see the
    // word it waits for.
    std::cout << "holding" << std::endl;
    spin(60s); // ended by the parent
}

TEST(HotkeyOnDisplay, DISABLED_Child_TakenKey) {
    ChildProvider child;
    LogCapture log;
    // The holder already has the key on this display, so the request fails here for a different
    // reason than without a display, and the log has to name that reason.
    runSync(child.provider->setQuickAddHotkey(true));
    EXPECT_FALSE(QuickAddService::instance().isRegistered());
    EXPECT_FALSE(child.provider->settings->quickAddHotkey);
    EXPECT_EQ(FilePreferences(child.temp.filePath(q("preferences.ini"))).getBool(q("quickAddHotkey")), false);
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: Ctrl+Alt+V is already taken by another program")).size(), 1)
        << log.lines().join(q("\n")).toStdString();
}
