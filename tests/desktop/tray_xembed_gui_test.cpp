// The tray on a real X display: Xvfb with trayer (a real XEmbed tray) shows our icon, and plain Xvfb
// (no tray at all) leaves the program running without one. Each case runs this same binary again
// as a child on that display, with the xcb platform.

#include "desktop/tray_service.h"
#include "platform/tray.h"
#include "platform/window.h"

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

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

// An X server of the test's own, optionally with a tray on it.
class Display {
public:
    explicit Display(bool withTray) {
        for (int attempt = 0; attempt < 20 && !_up; ++attempt) {
            _number = 200 + int((::getpid() * 7 + attempt * 13) % 700);
            _xvfb.start(q("Xvfb"), {q(":%1").arg(_number), q("-screen"), q("0"), q("1024x768x24"), q("-nolisten"), q("tcp")});
            if (!_xvfb.waitForStarted(5000)) return;
            // Up once a client can connect; gone at once when the number was taken.
            _up = waitUntil([this] {
                if (_xvfb.state() != QProcess::Running) return true;
                QProcess probe;
                probe.start(q("xdpyinfo"), {q("-display"), q(":%1").arg(_number)});
                return probe.waitForFinished(2000) && probe.exitCode() == 0;
            }, 10s) && _xvfb.state() == QProcess::Running;
        }
        if (_up && withTray) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(q("DISPLAY"), q(":%1").arg(_number));
            _tray.setProcessEnvironment(env);
            _tray.start(q("trayer"), {q("--edge"), q("top"), q("--widthtype"), q("pixel"), q("--width"), q("200")});
            _tray.waitForStarted(5000);
            spin(800ms);
        }
    }
    ~Display() {
        for (QProcess *p : {&_tray, &_xvfb}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }
    bool up() const { return _up; }
    QString name() const { return q(":%1").arg(_number); }

private:
    QProcess _xvfb;
    QProcess _tray;
    int _number = 0;
    bool _up = false;
};

// Runs one child case on the display; its exit status is the verdict.
void runChild(const Display &display, const char *test) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(q("DISPLAY"), display.name());
    env.insert(q("QT_QPA_PLATFORM"), q("xcb"));
    env.insert(q("DBUS_SESSION_BUS_ADDRESS"), q("unix:path=/nonexistent/zorbel-test-bus"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=TrayOnDisplay.DISABLED_") + q(test)});
    ASSERT_TRUE(waitUntil([&child] { return child.state() == QProcess::NotRunning; }, 60s));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

bool haveTools(bool tray) {
    for (const char *tool : {"Xvfb", "xdpyinfo", "trayer"}) {
        if (!tray && QByteArray(tool) == "trayer") continue;
        if (QStandardPaths::findExecutable(q(tool)).isEmpty()) return false;
    }
    return true;
}

} // namespace

TEST(TrayOnDisplay, AnXEmbedTrayShowsOurIcon) {
    if (!haveTools(true)) GTEST_SKIP() << "Xvfb, xdpyinfo or trayer missing";
    Display display(true);
    ASSERT_TRUE(display.up());
    runChild(display, "Child_WithATray");
}

TEST(TrayOnDisplay, WithoutATrayTheProgramRunsOnAndSaysSoOnce) {
    if (!haveTools(false)) GTEST_SKIP() << "Xvfb or xdpyinfo missing";
    Display display(false);
    ASSERT_TRUE(display.up());
    runChild(display, "Child_WithoutATray");
}

TEST(TrayOnDisplay, DISABLED_Child_WithATray) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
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
