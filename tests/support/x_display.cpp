#include "support/x_display.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/event_loop.h"
#include "support/peer_programs.h"

namespace zorbel::test {

using namespace std::chrono_literals;

XDisplay::XDisplay(With with) {
    // A server or program that does not come up is reported and the whole display set up afresh
    // (a few times): the case that needs the display is not failed by a mishap of its set-up.
    for (int attempt = 0; attempt < 3 && !_up; ++attempt) {
        stop();
        _up = startServer() && startProgram(with);
    }
}

bool XDisplay::startServer() {
    // Xvfb picks a free display number itself and writes it on its standard output once it accepts
    // clients: a number of our own choosing can be taken by another test's server (in this run or
    // in another build on the machine), whose clients we would then share.
    // The server and its program end with this process however it ends (asked to end, the server
    // removes its socket).
    // Without -noreset the server starts over each time its last client leaves: the probes below
    // are such clients, and a program connecting while the server starts over (openbox, the
    // child) is refused on a busy machine.
    _xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                                         QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!_xvfb.waitForStarted(5000)) return false;
    QByteArray announced;
    // The limits are safety bounds only: a server that is up says so in a fraction of a second.
    waitUntil([this, &announced] {
        announced += _xvfb.readAllStandardOutput();
        return announced.contains('\n') || _xvfb.state() != QProcess::Running;
    }, 30s);
    bool isNumber = false;
    _number = announced.trimmed().toInt(&isNumber);
    const bool answers = isNumber && waitUntil([this] {
        if (_xvfb.state() != QProcess::Running) return true;
        return probe(QStringLiteral("xdpyinfo"), {QStringLiteral("-display"), name()}).first == 0;
    }, 30s) && _xvfb.state() == QProcess::Running;
    if (!answers)
        std::cerr << "Xvfb did not come up: " << announced.toStdString() << _xvfb.readAllStandardError().toStdString() << "\n";
    return answers;
}

bool XDisplay::startProgram(With with) {
    if (with == With::nothing) return true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name());
    _program.setProcessEnvironment(env);
    _program.setProcessChannelMode(QProcess::MergedChannels);
    _program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bool up = false;
    if (with == With::tray) {
        _program.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                                                  QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("200")});
        _program.waitForStarted(5000);
        // trayer takes the tray selection a moment after it starts (a child that needs the tray
        // waits for it to be taken).
        spin(800ms);
        up = _program.state() == QProcess::Running;
    } else {
        _program.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        _program.waitForStarted(5000);
        // The window manager is up once it has set its check window on the root (the limit is a
        // safety bound: it takes a fraction of a second).
        up = waitUntil([this] {
            if (_program.state() != QProcess::Running) return true;
            return probe(QStringLiteral("xprop"), {QStringLiteral("-display"), name(), QStringLiteral("-root"),
                                                   QStringLiteral("_NET_SUPPORTING_WM_CHECK")}).second.contains("window id");
        }, 30s) && _program.state() == QProcess::Running;
    }
    if (!up)
        std::cerr << _program.program().toStdString() << " did not come up on " << name().toStdString() << ": "
                  << _program.readAll().toStdString() << "\n";
    return up;
}

void XDisplay::stop() {
    for (QProcess *p : {&_program, &_xvfb}) {
        if (p->state() == QProcess::NotRunning) continue;
        // Asked to end, the server removes its socket; killed, it would leave it behind.
        p->terminate();
        if (p->waitForFinished(5000)) continue;
        p->kill();
        p->waitForFinished(5000);
    }
}

XDisplay::~XDisplay() { stop(); }

QString XDisplay::name() const { return QStringLiteral(":%1").arg(_number); }

bool XDisplay::have(const QStringList &tools) {
    const QStringList missing = missingPeerPrograms(tools);
    return missing.isEmpty() || reportMissingPeer(missing.join(QStringLiteral(", ")));
}

std::pair<int, QByteArray> XDisplay::probe(const QString &tool, const QStringList &args) {
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(5000)) return {-1, {}};
    return {p.exitCode(), p.readAllStandardOutput()};
}

void XDisplay::startChild(QProcess &child, const QString &suite, const QString &test) const {
    // On the environment given to the child, if any.
    QProcessEnvironment env = child.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment()
                                                                   : child.processEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/zorbel-test-bus"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=%1.DISABLED_%2").arg(suite, test)});
}

void XDisplay::runChild(const QString &suite, const QString &test, std::chrono::milliseconds limit) const {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    child.setProcessEnvironment(env);
    // A group of its own, so that the programs it starts can be ended with it; and it ends with
    // this process if this one is killed.
    child.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    QByteArray output;
    QObject::connect(&child, &QProcess::readyRead, &child, [&child, &output] {
        const QByteArray piece = child.readAll();
        output += piece;
        std::cout << piece.toStdString() << std::flush;
    });
    startChild(child, suite, test);
    ASSERT_TRUE(child.waitForStarted(10000)) << child.errorString().toStdString();
    const pid_t group = pid_t(child.processId());
    const bool ended = waitUntil([&child] { return child.state() == QProcess::NotRunning; }, limit);
    if (!ended) {
        ::kill(-group, SIGTERM);
        if (!child.waitForFinished(5000)) ::kill(-group, SIGKILL);
        child.waitForFinished(5000);
    }
    // Whatever it started and left behind goes with it.
    ::kill(-group, SIGKILL);
    output += child.readAll();
    ASSERT_TRUE(ended) << "the child was still running after " << limit.count() << " ms (its output is above)";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed (its output is above)";
    EXPECT_EQ(child.exitCode(), 0) << "the child failed (its output is above)";
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the child did not pass (its output is above)";
}

} // namespace zorbel::test
