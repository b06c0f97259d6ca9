/*
 * Writes a desktop entry for the running executable, then has xdg-mime make it the user's default.
 * registerAll does the file work before it returns, while makeDefault only starts the process and
 * leaves the outcome to signals and a timer. The done callback is reached through finish once the
 * process has been set up, or from the end of registerAll when an exception came first.
 */
#include "desktop/protocol_registrar.h"

#include "core/clock.h"
#include "core/file_io.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <utility>

namespace zorbel {

namespace {

// One Exec argument: quoted, with the characters the Desktop Entry Specification reserves inside
// quotes escaped, then the string-value escapes of the file itself, and "%" doubled.
QString execArgument(const QString &arg) {
    // The order matters: the quoting backslashes must be in place before all backslashes are
    // doubled for the file. /a$b becomes "/a\$b" and then "/a\\$b", and one backslash in a path
    // ends up as four.
    QString quoted;
    for (QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return quoted;
}

void logFailure(const QString &what) { qDebug().noquote() << QStringLiteral("ProtocolRegistrar: ") + what; }

// Makes the entry the user's default for magnet links and torrent files (the user's mimeapps.list),
// without waiting for it: xdg-mime is a shell script that runs a handful of tools. done is called
// once it has ended, or has been stopped after 5 s.
void makeDefault(std::function<void()> done) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty()) throw std::runtime_error("xdg-mime not found");
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Shared by all copies of finish, so that only the first report counts: the kill() below is
    // followed by a finished signal, which must not call done a second time.
    auto ended = std::make_shared<bool>(false);
    const auto finish = [process, ended, done = std::move(done)](const QString &failure) {
        if (std::exchange(*ended, true)) return;
        if (!failure.isEmpty()) logFailure(failure);
        process->deleteLater();
        if (done) done();
    };
    QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0
                   ? QString()
                   : QStringLiteral("xdg-mime failed: ") + QString::fromLocal8Bit(process->readAll().trimmed()));
    });
    // Only a failed start is handled here, because finished is not emitted for it; after a crash
    // finished does arrive and reports the failure.
    QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) finish(QStringLiteral("xdg-mime could not be started"));
    });
    singleShot(std::chrono::seconds(5), process, [process, finish] {
        if (process->state() == QProcess::NotRunning) return;
        process->kill();
        finish(QStringLiteral("xdg-mime did not finish"));
    });
    // xdg-mime takes the entry's file name, not its path, so the entry has to be in the
    // applications folder before this runs.
    process->start(tool, {QStringLiteral("default"), QFileInfo(ProtocolRegistrar::entryPath()).fileName(),
                          QStringLiteral("x-scheme-handler/magnet"), QStringLiteral("application/x-bittorrent")});
}

} // namespace

QString ProtocolRegistrar::entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications/zorbel.desktop");
}

QString ProtocolRegistrar::desktopEntry(const QString &executable) {
    QString e;
    e += QStringLiteral("[Desktop Entry]\n");
    e += QStringLiteral("Type=Application\n");
    e += QStringLiteral("Name=Zorbel\n");
    // %u stays outside execArgument, which would double its percent sign and so turn the field
    // code into plain text.
    e += QStringLiteral("Exec=") + execArgument(executable) + QStringLiteral(" %u\n");
    e += QStringLiteral("Terminal=false\n");
    e += QStringLiteral("Categories=Network;FileTransfer;\n");
    e += QStringLiteral("MimeType=x-scheme-handler/magnet;application/x-bittorrent;\n");
    return e;
}

void ProtocolRegistrar::registerAll(std::function<void()> done) {
    try {
        const QString path = entryPath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) throw std::runtime_error("cannot create the applications folder");
        file_io::replaceFile(path, desktopEntry(QCoreApplication::applicationFilePath()).toUtf8());
        // Passes a copy of done, so the call at the end still has it when makeDefault throws, as
        // it does when xdg-mime is not found.
        makeDefault(done);
        return;
    } catch (const std::exception &e) {
        logFailure(QString::fromUtf8(e.what()));
    }
    if (done) done();
}

} // namespace zorbel
