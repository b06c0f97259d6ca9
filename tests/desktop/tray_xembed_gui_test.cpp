// The tray on a real X display: Xvfb with trayer (a real XEmbed tray) shows our icon, and plain Xvfb
// (no tray at all) leaves the program running without one. Each case runs this same binary again
// as a child on that display, with the xcb platform.

#include "desktop/tray_service.h"
#include "platform/tray.h"
#include "platform/window.h"

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/x_display.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWindow>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

} // namespace

TEST(TrayOnDisplay, AnXEmbedTrayShowsOurIcon) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("trayer")})) GTEST_SKIP() << "Xvfb, xdpyinfo or trayer missing";
    XDisplay display(XDisplay::With::tray);
    ASSERT_TRUE(display.up());
    display.runChild(q("TrayOnDisplay"), q("Child_WithATray"));
}

TEST(TrayOnDisplay, WithoutATrayTheProgramRunsOnAndSaysSoOnce) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo")})) GTEST_SKIP() << "Xvfb or xdpyinfo missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    display.runChild(q("TrayOnDisplay"), q("Child_WithoutATray"));
}

TEST(TrayOnDisplay, DISABLED_Child_WithATray) {
    // trayer takes the tray selection a moment after it starts, later on a busy machine.
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30s));
    TrayService tray(TrayIcon::create());
    QWindow window;
    MainWindow::set(&window);
    runSync(tray.init());
    ASSERT_TRUE(tray.isSetUp());
    EXPECT_EQ(tray.toolTip(), q("Zorbel"));
    tray.update(q("Downloading 2 · 40% · 1.2 MB/s"));
    EXPECT_EQ(tray.toolTip(), q("Downloading 2 · 40% · 1.2 MB/s"));
    int quits = 0;
    tray.onQuit = [&quits] { ++quits; };
    tray.trigger(q("quit"));
    EXPECT_EQ(quits, 1);
    // "show" brings the minimised window back.
    window.showMinimized();
    tray.trigger(q("show"));
    EXPECT_TRUE(waitUntil([&window] { return window.isVisible() && !(window.windowStates() & Qt::WindowMinimized); }));
    runSync(tray.dispose());
    EXPECT_FALSE(tray.isSetUp());
    runSync(tray.init());
    EXPECT_TRUE(tray.isSetUp()) << "a later init sets the icon up again";
    runSync(tray.dispose());
    MainWindow::set(nullptr);
}

TEST(TrayOnDisplay, DISABLED_Child_WithoutATray) {
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    TrayService tray(TrayIcon::create());
    LogCapture log;
    runSync(tray.init());
    runSync(tray.dispose());
    runSync(tray.init());
    EXPECT_FALSE(tray.isSetUp());
    tray.update(q("Downloading 1"));
    EXPECT_EQ(tray.toolTip(), QString());
    EXPECT_EQ(log.matching(q("Tray: this desktop shows no tray icons")).size(), 1);
}
