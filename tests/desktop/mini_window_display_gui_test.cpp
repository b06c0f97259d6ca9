// The mini form on a real X display with a window manager (Xvfb and openbox): the strip is
// frameless, always on top and in the bottom-right corner, and the full window comes back with its
// place; a failing step is logged and the steps after it still run. The cases run this same
// binary again as a child on that display, with the xcb platform.

#include "desktop/mini_window_service.h"
#include "desktop/quick_add_service.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"
#include "desktop/window_state_service.h"
#include "platform/window.h"
#include "platform/window_actions.h"

#include "core/clock.h"
#include "core/preferences.h"
#include "support/event_loop.h"
#include "support/x_display.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// What the X server and the window manager say of the window (DISPLAY is the child's).
QByteArray xprop(const QWindow &w, const char *property) {
    return XDisplay::probe(q("xprop"), {q("-id"), QString::number(w.winId()), q(property)}).second;
}
bool onTop(const QWindow &w) { return xprop(w, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"); }
// The window's own area on the screen, as xwininfo reads it.
QRect onScreen(const QWindow &w) {
    const QByteArray info = XDisplay::probe(q("xwininfo"), {q("-id"), QString::number(w.winId())}).second;
    auto field = [&info](const char *name) {
        const qsizetype at = info.indexOf(name);
        if (at < 0) return -1;
        return info.mid(at + qsizetype(qstrlen(name))).trimmed().split('\n').value(0).trimmed().toInt();
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

// A desktop that refuses to keep the window on top (either way).
class NoOnTop : public WindowActions {
public:
    void setAlwaysOnTop(bool) override { throw std::runtime_error("refused by the desktop"); }
};

struct Fixture {
    QTemporaryDir temp;
    std::shared_ptr<FilePreferences> prefs = std::make_shared<FilePreferences>(temp.filePath(q("p.ini")));
    QWindow window;
    Fixture() {
        Preferences::setInstance(prefs);
        MainWindow::set(&window);
        window.setGeometry(QRect(100, 90, 860, 600));
        window.show();
        EXPECT_TRUE(waitUntil([this] { return window.isExposed(); }));
        runSync(WindowStateService::instance().restore()); // listens to moves from here on
        window.setGeometry(QRect(100, 90, 860, 600));
        spin(500ms);
    }
    ~Fixture() {
        WindowActions::set(nullptr);
        MainWindow::set(nullptr);
        Preferences::setInstance(nullptr);
    }
};

} // namespace

TEST(MiniOnDisplay, TheStripIsOnTopInTheCornerAndTheFullWindowComesBack) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("openbox"), q("xprop"), q("xwininfo")}))
        GTEST_SKIP() << "Xvfb, xdpyinfo, openbox or x11-utils missing";
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("MiniOnDisplay"), q("Child_Strip"));
}

TEST(MiniOnDisplay, AFailingStepIsLoggedAndTheNextStillRun) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("openbox"), q("xprop"), q("xwininfo")}))
        GTEST_SKIP() << "Xvfb, xdpyinfo, openbox or x11-utils missing";
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("MiniOnDisplay"), q("Child_FailingStep"));
}

TEST(MiniOnDisplay, DISABLED_Child_Strip) {
    Fixture f;
    MiniWindowService &mini = MiniWindowService::instance();
    const QRect full = f.window.geometry();
    EXPECT_FALSE(onTop(f.window));
    const QRect area = f.window.screen()->availableGeometry();

    LogCapture log;
    runSync(mini.show());
    EXPECT_TRUE(mini.visible());
    EXPECT_EQ(mini.savedBounds(), full);
    EXPECT_TRUE(waitUntil([&f] { return onTop(f.window); })) << xprop(f.window, "_NET_WM_STATE").toStdString();
    const QRect corner(area.x() + area.width() - 320, area.y() + area.height() - 120, 320, 120);
    EXPECT_TRUE(waitUntil([&f, corner] { return onScreen(f.window) == corner; }))
        << onScreen(f.window).x() << "," << onScreen(f.window).y() << " " << onScreen(f.window).width() << "x" << onScreen(f.window).height();
    EXPECT_TRUE(f.window.flags() & Qt::FramelessWindowHint);
    EXPECT_EQ(f.window.minimumSize(), QSize(320, 120));
    // A second entry finds the mini form on.
    runSync(mini.show());
    EXPECT_EQ(mini.savedBounds(), full);

    // Moving the strip is not remembered as the window's place.
    const auto savedX = f.prefs->getString(q("winX"));
    f.window.setPosition(300, 300);
    spin(800ms);
    EXPECT_EQ(f.prefs->getString(q("winX")), savedX);

    runSync(mini.close());
    EXPECT_FALSE(mini.visible());
    EXPECT_FALSE(mini.hasProgress());
    EXPECT_TRUE(waitUntil([&f] { return !onTop(f.window); }));
    EXPECT_TRUE(waitUntil([&f, full] { return f.window.geometry() == full && onScreen(f.window).size() == full.size(); }))
        << f.window.geometry().x() << "," << f.window.geometry().y() << " " << f.window.width() << "x" << f.window.height();
    EXPECT_FALSE(f.window.flags() & Qt::FramelessWindowHint);
    EXPECT_EQ(f.window.minimumSize(), QSize(700, 500));
    // A return while in the full window does nothing.
    runSync(mini.close());
    EXPECT_TRUE(log.matching(q("mini window:")).isEmpty()) << log.lines().join(q("\n")).toStdString();

    // The quick-add hotkey while the strip is shown: back to the full window first; with an empty
    // clipboard nothing is handed over.
    runSync(mini.show());
    ASSERT_TRUE(mini.visible());
    QuickAddService quickAdd(GlobalHotkey::create());
    int handed = 0;
    runSync(quickAdd.init(false, [&handed](QString) { ++handed; }));
    Clipboard::setText(QString());
    quickAdd.trigger();
    EXPECT_TRUE(waitUntil([&] { return !mini.visible() && f.window.geometry() == full && !onTop(f.window); }));
    spin(200ms);
    EXPECT_EQ(handed, 0);
}

TEST(MiniOnDisplay, DISABLED_Child_FailingStep) {
    Fixture f;
    MiniWindowService &mini = MiniWindowService::instance();
    const QRect full = f.window.geometry();
    const QRect area = f.window.screen()->availableGeometry();
    WindowActions::set(std::make_unique<NoOnTop>());
    LogCapture log;
    runSync(mini.show());
    EXPECT_TRUE(mini.visible());
    EXPECT_EQ(log.matching(q("mini window: ontop failed — refused by the desktop")).size(), 1) << log.lines().join(q("\n")).toStdString();
    // The steps after it ran: the strip is in the corner.
    const QRect corner(area.x() + area.width() - 320, area.y() + area.height() - 120, 320, 120);
    EXPECT_TRUE(waitUntil([&f, corner] { return onScreen(f.window) == corner; }));
    EXPECT_FALSE(onTop(f.window));

    runSync(mini.close());
    EXPECT_EQ(log.matching(q("mini window: untop failed — refused by the desktop")).size(), 1);
    EXPECT_FALSE(mini.visible());
    EXPECT_TRUE(waitUntil([&f, full] { return f.window.geometry() == full; }));
    EXPECT_FALSE(f.window.flags() & Qt::FramelessWindowHint);
}
