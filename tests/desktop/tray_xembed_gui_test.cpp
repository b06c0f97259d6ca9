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
#include <QFileInfo>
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

// The windows of this program embedded in the tray, as the X server has them: descendants of
// trayer's windows whose class is this program's, and only those the server shows.
QStringList iconsInTheTray() {
    const QString ours = QStringLiteral("(\"%1\" ").arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QStringList shown;
    const QByteArray trays = XDisplay::probe(q("xdotool"), {q("search"), q("--class"), q("trayer")}).second;
    for (const QByteArray &tray : trays.split('\n')) {
        if (tray.trimmed().isEmpty()) continue;
        const QByteArray tree = XDisplay::probe(q("xwininfo"), {q("-tree"), q("-id"), QString::fromLatin1(tray.trimmed())}).second;
        for (const QByteArray &line : tree.split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            // "0x40000a "name": ("instance" "class")  22x24+0+0  +413+1", below the tray's own line.
            if (!text.startsWith(q("0x")) || !text.contains(ours)) continue;
            const QString id = text.section(u' ', 0, 0);
            if (XDisplay::probe(q("xwininfo"), {q("-id"), id}).second.contains("Map State: IsViewable")) shown << id;
        }
    }
    return shown;
}

} // namespace

TEST(TrayOnDisplay, AnXEmbedTrayShowsOurIcon) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("trayer"), q("xdotool"), q("xwininfo")}))
        GTEST_SKIP() << "Xvfb, xdpyinfo, trayer, xdotool or xwininfo missing";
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
    ASSERT_TRUE(iconsInTheTray().isEmpty());
    runSync(tray.init());
    ASSERT_TRUE(tray.isSetUp());
    // The tray took our icon in: one window of ours, shown inside it.
    EXPECT_TRUE(waitUntil([] { return iconsInTheTray().size() == 1; })) << iconsInTheTray().join(u' ').toStdString();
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
    EXPECT_TRUE(waitUntil([] { return iconsInTheTray().isEmpty(); })) << "the icon leaves the tray";
    runSync(tray.init());
    EXPECT_TRUE(tray.isSetUp()) << "a later init sets the icon up again";
    EXPECT_TRUE(waitUntil([] { return iconsInTheTray().size() == 1; }));
    runSync(tray.dispose());
    EXPECT_TRUE(waitUntil([] { return iconsInTheTray().isEmpty(); }));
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
