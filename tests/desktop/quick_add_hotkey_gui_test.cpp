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

// An X server of the test's own.
class Display {
public:
    Display() {
        for (int attempt = 0; attempt < 20 && !_up; ++attempt) {
            _number = 200 + int((::getpid() * 11 + attempt * 17) % 700);
            _xvfb.start(q("Xvfb"), {q(":%1").arg(_number), q("-screen"), q("0"), q("1024x768x24"), q("-nolisten"), q("tcp")});
            if (!_xvfb.waitForStarted(5000)) return;
            _up = waitUntil([this] {
                if (_xvfb.state() != QProcess::Running) return true;
                QProcess probe;
                probe.start(q("xdpyinfo"), {q("-display"), q(":%1").arg(_number)});
                return probe.waitForFinished(2000) && probe.exitCode() == 0;
            }, 10s) && _xvfb.state() == QProcess::Running;
        }
    }
    ~Display() {
        _xvfb.kill();
        _xvfb.waitForFinished(5000);
    }
    bool up() const { return _up; }
    QString name() const { return q(":%1").arg(_number); }

private:
    QProcess _xvfb;
    int _number = 0;
    bool _up = false;
};

void startChild(QProcess &child, const Display &display, const char *test) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(q("DISPLAY"), display.name());
    env.insert(q("QT_QPA_PLATFORM"), q("xcb"));
    env.insert(q("DBUS_SESSION_BUS_ADDRESS"), q("unix:path=/nonexistent/zorbel-test-bus"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=HotkeyOnDisplay.DISABLED_") + q(test)});
}

// Runs one child case on the display; its exit status is the verdict.
void runChild(const Display &display, const char *test) {
    QProcess child;
    startChild(child, display, test);
    ASSERT_TRUE(waitUntil([&child] { return child.state() == QProcess::NotRunning; }, 60s));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

bool haveTools() {
    for (const char *tool : {"Xvfb", "xdpyinfo", "xdotool"})
        if (QStandardPaths::findExecutable(q(tool)).isEmpty()) return false;
    return true;
}

// xdotool on the child's display (DISPLAY is set for the child).
void xdotool(const QStringList &args) {
    QProcess tool;
    tool.start(q("xdotool"), args);
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// A provider with its preferences in a temporary folder.
struct ChildProvider {
    QTemporaryDir temp;
    std::shared_ptr<FilePreferences> prefs = std::make_shared<FilePreferences>(temp.filePath(q("preferences.ini")));
    std::unique_ptr<DownloadProvider> provider;
    ChildProvider() {
        Preferences::setInstance(prefs);
        provider = std::make_unique<DownloadProvider>(nullptr);
        provider->settings->prefs = prefs;
        provider->settings->downloadDir = temp.filePath(q("downloads"));
    }
    ~ChildProvider() {
        provider.reset();
        Preferences::setInstance(nullptr);
    }
};

} // namespace

TEST(HotkeyOnDisplay, PressedAnywhereItHandsTheClipboardToTheDownloadCore) {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, xdpyinfo or xdotool missing";
    Display display;
    ASSERT_TRUE(display.up());
    runChild(display, "Child_PressedHotkey");
}

TEST(HotkeyOnDisplay, HeldByAnotherProgramRegisteringFailsAndTheSettingTurnsOff) {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, xdpyinfo or xdotool missing";
    Display display;
    ASSERT_TRUE(display.up());
    QProcess holder;
    startChild(holder, display, "Child_HoldTheKey");
    ASSERT_TRUE(waitUntil([&holder] { return holder.state() == QProcess::NotRunning || holder.peek(4096).contains("holding"); }, 30s));
    ASSERT_EQ(holder.state(), QProcess::Running) << holder.readAll().toStdString();
    runChild(display, "Child_TakenKey");
    holder.kill();
    holder.waitForFinished(5000);
}

TEST(HotkeyOnDisplay, WithoutADisplayRegisteringFailsCleanly) {
    // This process runs offscreen: no X display, no desktop portal.
    LogCapture log;
    ChildProvider child;
    runSync(child.provider->setQuickAddHotkey(true));
    EXPECT_FALSE(child.provider->settings->quickAddHotkey);
    EXPECT_FALSE(QuickAddService::instance().isRegistered());
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: system-wide shortcuts are not available on this desktop")).size(), 1);
    EXPECT_EQ(FilePreferences(child.temp.filePath(q("preferences.ini"))).getBool(q("quickAddHotkey")), false);
}

TEST(HotkeyOnDisplay, DISABLED_Child_PressedHotkey) {
    ChildProvider child;
    DownloadProvider *provider = child.provider.get();
    QuickAddService &quickAdd = QuickAddService::instance();
    LogCapture log;
    runSync(quickAdd.init(true, [provider](QString text) { provider->handleQuickAdd(text); }));
    ASSERT_TRUE(quickAdd.isRegistered()) << log.lines().join(q("\n")).toStdString();

    std::optional<QString> shared;
    auto pressAndWait = [&](const QString &link) {
        Clipboard::setText(q("  see ") + link + q(" now "));
        spin(100ms);
        xdotool({q("key"), q("ctrl+alt+v")});
        EXPECT_TRUE(waitUntil([&] { return (shared = provider->consumeSharedUrl()).has_value(); }, 10s)) << link.toStdString();
        EXPECT_EQ(shared.value_or(QString()), link);
        shared.reset();
    };
    pressAndWait(q("https://example.com/one.zip"));
    // The lock keys change the modifier state; the shortcut works with them on.
    xdotool({q("key"), q("Num_Lock")});
    pressAndWait(q("https://example.com/two.zip"));
    xdotool({q("key"), q("Caps_Lock")});
    pressAndWait(q("https://example.com/three.zip"));
    xdotool({q("key"), q("Num_Lock")});
    xdotool({q("key"), q("Caps_Lock")});

    // A text without a link: the core's miss.
    Clipboard::setText(q("just words"));
    spin(100ms);
    xdotool({q("key"), q("ctrl+alt+v")});
    EXPECT_TRUE(waitUntil([&] { return provider->consumeQuickAddMiss(); }, 10s));

    // Released: another program can take the combination now.
    runSync(quickAdd.setEnabled(false));
    EXPECT_FALSE(quickAdd.isRegistered());
    std::unique_ptr<GlobalHotkey> other = GlobalHotkey::create();
    QString error;
    EXPECT_TRUE(other->registerHotkey(q("Ctrl+Alt+V"), [] {}, &error)) << error.toStdString();
    other->unregisterAll(&error);
    // And ours takes it again.
    runSync(quickAdd.setEnabled(true));
    EXPECT_TRUE(quickAdd.isRegistered());
    pressAndWait(q("https://example.com/four.zip"));
    runSync(quickAdd.setEnabled(false));
}

TEST(HotkeyOnDisplay, DISABLED_Child_HoldTheKey) {
    std::unique_ptr<GlobalHotkey> hotkey = GlobalHotkey::create();
    QString error;
    ASSERT_TRUE(hotkey->registerHotkey(q("Ctrl+Alt+V"), [] {}, &error)) << error.toStdString();
    std::cout << "holding" << std::endl;
    spin(60s); // ended by the parent
}

TEST(HotkeyOnDisplay, DISABLED_Child_TakenKey) {
    ChildProvider child;
    LogCapture log;
    runSync(child.provider->setQuickAddHotkey(true));
    EXPECT_FALSE(QuickAddService::instance().isRegistered());
    EXPECT_FALSE(child.provider->settings->quickAddHotkey);
    EXPECT_EQ(FilePreferences(child.temp.filePath(q("preferences.ini"))).getBool(q("quickAddHotkey")), false);
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: Ctrl+Alt+V is already taken by another program")).size(), 1)
        << log.lines().join(q("\n")).toStdString();
}
