#pragma once

// A real X display for tests that need one (the tray, the window manager's view of the window,
// key grabs): an Xvfb of the test's own, optionally with a program on it, and a way to run one
// case of the test binary again as a child on that display with the xcb platform (ctest runs
// everything offscreen).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <utility>

namespace zorbel::test {

class XDisplay {
public:
    enum class With { nothing, tray, windowManager };

    explicit XDisplay(With with = With::nothing);
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    // The server (and the program asked for) accepts clients.
    bool up() const { return _up; }
    QString name() const; // ":N"

    // All of these programs are installed. Under CI a missing one also fails the test (see
    // support/peer_programs.h); the caller skips.
    static bool have(const QStringList &tools);
    // Runs a tool to its end: (exit code, standard output); (-1, "") when it did not finish.
    static std::pair<int, QByteArray> probe(const QString &tool, const QStringList &args);

    // Starts this test binary again on the display, running only `Suite.DISABLED_<test>`.
    void startChild(QProcess &child, const QString &suite, const QString &test) const;
    // The same, awaited: the child's exit status and its gtest summary are the verdict. The child
    // runs in a process group of its own with a temporary folder of its own as TMPDIR; what it
    // prints goes on to this process's output as it comes. The limit is a safety bound only (the
    // child's own waits give up long before it): past it, the child and everything it started are
    // ended. On every path the child's processes end and its temporary folder goes.
    void runChild(const QString &suite, const QString &test,
                  std::chrono::milliseconds limit = std::chrono::minutes(8)) const;

private:
    bool startServer();
    bool startProgram(With with);
    void stop();

    QProcess _xvfb;
    QProcess _program;
    int _number = 0;
    bool _up = false;
};

} // namespace zorbel::test
