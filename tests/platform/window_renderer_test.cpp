// The renderer choice: the rule over the environment and the X server's extensions, the extensions
// of a real X server, and the built program on a display without direct rendering.

#include "platform/window_renderer.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "support/event_loop.h"
#include "support/x_display.h"

using namespace zorbel;
using zorbel::test::waitUntil;
using zorbel::test::XDisplay;
using namespace std::chrono_literals;
using Kind = WindowRenderer::Kind;

namespace {

// The lists below append to this one, so each differs from a plain Xvfb only by the names it adds.
// GLX is already here and the table still expects software for it: GLX alone is no sign of direct
// rendering.
const QByteArrayList kXvfb{"BIG-REQUESTS", "Composite", "GLX", "MIT-SHM", "RANDR", "RENDER", "XTEST"};
const QByteArrayList kDri3 = kXvfb + QByteArrayList{"DRI2", "DRI3", "Present"};
const QByteArrayList kDri2 = kXvfb + QByteArrayList{"DRI2"};
// It carries no DRI name and still has to give platformDefault, so a rule that looked for DRI2 and
// DRI3 alone would fail the table.
const QByteArrayList kNvidia = kXvfb + QByteArrayList{"NV-CONTROL", "NV-GLX"};

// A client that stays connected: Xvfb resets whenever its last client leaves (the probe that saw it
// up, each question below), and refuses connections while it does.
class StayingClient {
public:
    // A constructor returns no result: if no attempt succeeds within 20 s, the object holds a
    // connection in error. Callers therefore assert connected() before they rely on it.
    explicit StayingClient(const QString &display) {
        waitUntil([&] {
            // xcb_connect returns an object even when it fails, and that object has to be released
            // too, so each retry frees the one before it.
            if (_connection) xcb_disconnect(_connection);
            _connection = xcb_connect(display.toLatin1().constData(), nullptr);
            return !xcb_connection_has_error(_connection);
        }, 20s);
    }
    ~StayingClient() { xcb_disconnect(_connection); }
    bool connected() const { return !xcb_connection_has_error(_connection); }

private:
    xcb_connection_t *_connection = nullptr;
};

} // namespace

TEST(WindowRenderer, SoftwareOnlyWhereTheXServerHasNoDirectRendering) {
    const struct {
        const char *what;
        QMap<QByteArray, QByteArray> variables;
        // std::nullopt stands for a server that gave no answer, which is not the same as a server
        // with an empty list.
        std::optional<QByteArrayList> extensions;
        Kind expected;
    } cases[] = {
        {"Xvfb, VNC: no DRI", {}, kXvfb, Kind::software},
        {"Mesa through DRI3", {}, kDri3, Kind::platformDefault},
        {"Mesa through DRI2", {}, kDri2, Kind::platformDefault},
        {"NVIDIA's GLX", {}, kNvidia, Kind::platformDefault},
        {"no X server answers", {}, std::nullopt, Kind::platformDefault},
        {"the xcb platform named", {{"QT_QPA_PLATFORM", "xcb"}}, kXvfb, Kind::software},
        {"another platform named", {{"QT_QPA_PLATFORM", "offscreen"}}, kXvfb, Kind::platformDefault},
        {"a Wayland session without a named platform", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         kXvfb, Kind::platformDefault},
        {"a Wayland session, the xcb platform named",
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "xcb"}}, kXvfb, Kind::software},
        {"the user's Qt Quick backend", {{"QT_QUICK_BACKEND", "opengl"}}, kXvfb, Kind::platformDefault},
        {"the user's graphics API", {{"QSG_RHI_BACKEND", "opengl"}}, kXvfb, Kind::platformDefault},
        {"the user's OpenGL integration", {{"QT_XCB_GL_INTEGRATION", "xcb_egl"}}, kXvfb, Kind::platformDefault},
        {"Mesa told to rasterise in software", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, kDri3, Kind::software},
        {"Mesa's software switch off", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, kDri3, Kind::platformDefault},
        {"a blank variable counts as unset", {{"QT_QUICK_BACKEND", " "}}, kXvfb, Kind::software},
    };
    for (const auto &c : cases) {
        // A variable missing from the row comes back as an empty QByteArray, so a row names only
        // what it sets.
        const auto variable = [&c](const char *name) { return c.variables.value(QByteArray(name)); };
        EXPECT_EQ(WindowRenderer::decide(variable, c.extensions), c.expected) << c.what;
    }
}

TEST(WindowRenderer, TheExtensionsOfARealXServer) {
    if (!XDisplay::have({QStringLiteral("Xvfb"), QStringLiteral("xdpyinfo")})) GTEST_SKIP() << "Xvfb is not installed";
    XDisplay display;
    ASSERT_TRUE(display.up());
    // Declared after display, so it is destroyed first: the connection closes while the XDisplay
    // object still exists.
    const StayingClient client(display.name());
    ASSERT_TRUE(client.connected());
    const auto extensions = WindowRenderer::serverExtensions(display.name().toLatin1());
    ASSERT_TRUE(extensions.has_value());
    // What xdpyinfo lists for the same server.
    const auto [code, info] = XDisplay::probe(QStringLiteral("xdpyinfo"), {QStringLiteral("-display"), display.name()});
    ASSERT_EQ(code, 0);
    // The four spaces and the newline make this a match of the whole line: "GLX" is not found
    // inside a line that reads "NV-GLX". The check runs one way only, from our names to those
    // xdpyinfo prints.
    for (const QByteArray &name : *extensions) EXPECT_TRUE(info.contains("    " + name + "\n")) << name.constData();
    // The loop above passes on an empty list; this line needs at least one real name in it.
    EXPECT_TRUE(extensions->contains("XTEST"));
    EXPECT_FALSE(extensions->contains("DRI3"));
    const auto noVariables = [](const char *) { return QByteArray(); };
    EXPECT_EQ(WindowRenderer::decide(noVariables, extensions), Kind::software);
}

TEST(WindowRenderer, NoExtensionsWhereNoServerAnswers) {
    // A display number far above those Xvfb picks for itself, whose socket nobody has.
    const QByteArray display = ":9437";
    // An X server on display N listens on the socket XN in this directory, so an existing file
    // means that the number may be taken and the expectation below would not hold.
    if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X9437"))) GTEST_SKIP() << "a server runs on " << display.constData();
    EXPECT_EQ(WindowRenderer::serverExtensions(display), std::nullopt);
}

// The order matters: the process is sampled through /proc while it runs, then stopped, and only
// then judged. An assertion that failed earlier would leave the test before the orderly stop.
TEST(WindowRenderer, TheProgramOnADisplayWithoutDirectRenderingLoadsNoOpenGlNorStartsTheWebEngine) {
    if (!XDisplay::have({QStringLiteral("Xvfb"), QStringLiteral("xdpyinfo")})) GTEST_SKIP() << "Xvfb is not installed";
    XDisplay display;
    ASSERT_TRUE(display.up());
    const StayingClient client(display.name());
    ASSERT_TRUE(client.connected());
    QTemporaryDir temp;
    const QString home = temp.filePath(QStringLiteral("home")), runtime = temp.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(runtime));
    // The XDG runtime directory has to be accessible to its owner alone (mode 0700), and Qt checks
    // this.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The bridge on a free port of its own, never the user's Zorbel's.
    env.insert(QStringLiteral("ZORBEL_BRIDGE_PORTS"), QStringLiteral("0"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/zorbel-test-bus"));
    // The environment starts as a copy of the caller's, so these are taken out. The XDG
    // directories would win over HOME, and a renderer variable would change the choice:
    // QT_QUICK_BACKEND=opengl gives platformDefault in the table above. WAYLAND_DISPLAY may stay,
    // because naming xcb settles that case.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND",
                             "QT_XCB_GL_INTEGRATION", "LIBGL_ALWAYS_SOFTWARE"})
        env.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(ZORBEL_BINARY), {});
    QByteArray output;
    // The tray's line comes once the window is up and the provider has started.
    const bool started = waitUntil([&] {
        output += program.readAll();
        // A program that exits early ends the wait at once instead of using up the 60 s.
        return output.contains("Tray:") || program.state() == QProcess::NotRunning;
    }, 60s);
    QByteArray maps;
    QByteArrayList threads;
    int webProcesses = 0;
    if (program.state() == QProcess::Running) {
        const QString proc = QStringLiteral("/proc/%1").arg(program.processId());
        QFile file(proc + QStringLiteral("/maps"));
        // The maps file lists each mapped library by path, including those loaded at run time with
        // dlopen, which the binary's own link list would not show.
        if (file.open(QIODevice::ReadOnly)) maps = file.readAll();
        for (const QString &task : QDir(proc + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(proc + QStringLiteral("/task/") + task + QStringLiteral("/comm"));
            // The kernel ends the name with a newline, which trimmed() removes.
            if (comm.open(QIODevice::ReadOnly)) threads << comm.readAll().trimmed();
        }
        // The web engine's helper processes are children of the program.
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
            // /proc also holds directories that are no processes, and a process may end between
            // the listing and the open; both are passed over here.
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray line = stat.readAll();
            // The name in parentheses may itself hold spaces or parentheses, so the split starts
            // after the last one. "812 (QtWebEngineProc) S 790 ..." becomes "S 790 ...", where
            // fields[0] is the state and fields[1] the parent's id, 790.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            // The kernel cuts process names to 15 characters, so QtWebEngineProcess appears as
            // QtWebEngineProc. Only direct children of the program are counted.
            if (fields.size() > 1 && fields[1].toLongLong() == program.processId() && line.contains("(QtWebEngineProc")) ++webProcesses;
        }
    }
    program.terminate();
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished(10000);
    }
    output += program.readAll();
    // started is also true when the program exited early. The sampling block is then skipped and
    // maps stays empty, so both conditions are needed before the absence checks below mean
    // anything.
    ASSERT_TRUE(started && !maps.isEmpty()) << output.toStdString();
    EXPECT_TRUE(output.contains("Window: this display has no direct rendering; drawing with the software renderer"))
        << output.toStdString();
    // No OpenGL driver (Mesa's DRI drivers, the LLVM they compile with, GLVND's Mesa vendor).
    for (const char *library : {"/dri/", "libLLVM", "libGLX_mesa"}) EXPECT_FALSE(maps.contains(library)) << library;
    // This also shows that the map really was read with its library names, so that the missing
    // drivers above are a finding.
    EXPECT_TRUE(maps.contains("libQt6Quick")) << "the window is drawn by Qt Quick";
    // Nothing of the web engine runs before the browser, the sniffer or the in-page fetcher needs
    // it: no profile (whose threads Chromium names), no page, no helper process.
    for (const QByteArray &thread : threads) EXPECT_FALSE(thread.startsWith("Chrome_")) << thread.constData();
    EXPECT_EQ(webProcesses, 0);
}
