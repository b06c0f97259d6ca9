/*
 * Hands files and folders to the desktop by two routes: a child xdg-open process, or a method call
 * on the session bus. Both turn a callback into one awaited yes or no through a Promise, so the
 * caller suspends instead of blocking the event loop. The name and type tests at the end are
 * synchronous and not consulted by the opening methods, so a caller has to ask them first.
 */
#include "platform/shell.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "core/async.h"
#include "core/clock.h"

namespace zorbel {

namespace {

// Calls a method on the session bus; true when it answered without an error.
QCoro::Task<bool> call(QDBusMessage message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return false;
    Promise<bool> answered;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 5000));
    // A timeout after 5 seconds arrives here as an error too. The reply's content is not looked
    // at, so true means only that the method was answered.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answered](QDBusPendingCallWatcher *w) mutable {
        answered.resolve(!w->isError());
        w->deleteLater();
    });
    co_return co_await answered;
}

// Relative to the working directory, without following symlinks: in /home/u, "-x.pdf" becomes
// "/home/u/-x.pdf".
QString absolute(const QString &path) { return QFileInfo(path).absoluteFilePath(); }

// Starts xdg-open on the path and answers by how it ends within the wait (see shell.h). The
// process outlives the wait when it runs on: it goes when it ends.
QCoro::Task<bool> xdgOpen(QString path) {
    // No parent, as the coroutine may return first; one of the two handlers below deletes it.
    auto *process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({absolute(path)});
    // Left as pipes, the output of a long-running handler would pile up in QProcess's buffers,
    // since nothing here reads it.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    Promise<bool> answered;
    QObject::connect(process, &QProcess::finished, process, [answered, process](int code, QProcess::ExitStatus status) mutable {
        answered.resolve(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    // A program that failed to start never emits finished, so its answer and clean-up come from
    // here. A crash emits both signals and is left to finished, where CrashExit gives false.
    QObject::connect(process, &QProcess::errorOccurred, process, [answered, process](QProcess::ProcessError error) mutable {
        if (error != QProcess::FailedToStart) return;
        answered.resolve(false);
        process->deleteLater();
    });
    // An exit with code 3 after 2 seconds gives false; after 12 seconds the answer has already
    // been true.
    singleShot(Shell::kHandlerWait, process, [answered]() mutable { answered.resolve(true); });
    process->start();
    co_return co_await answered;
}

} // namespace

QCoro::Task<bool> Shell::openDirectory(QString folder) { return xdgOpen(std::move(folder)); }

QCoro::Task<bool> Shell::openPath(QString path) { return xdgOpen(std::move(path)); }

QCoro::Task<bool> Shell::showItem(QString path) {
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("/org/freedesktop/FileManager1"),
                                                          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{QUrl::fromLocalFile(absolute(path)).toString(QUrl::FullyEncoded)} << QString();
    co_return co_await call(message);
}

QCoro::Task<bool> Shell::openWithChooser(QString path) {
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                          QStringLiteral("/org/freedesktop/portal/desktop"),
                                                          QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenURI"));
    message << QString() << QUrl::fromLocalFile(absolute(path)).toString(QUrl::FullyEncoded)
            << QVariantMap{{QStringLiteral("ask"), true}};
    co_return co_await call(message);
}

bool Shell::isRunnable(const QString &path) {
    // The name alone is enough, even when no such file exists: "Setup.EXE" matches ".exe".
    const QString lower = path.toLower();
    for (const char *ext : {".exe", ".msi", ".bat", ".cmd", ".ps1", ".scr", ".com", ".vbs", ".sh", ".bash", ".run", ".bin",
                            ".appimage", ".desktop", ".jar", ".py", ".pl"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    const QFileInfo info(path);
    // A folder's execute bit only means that it can be entered, hence isFile.
    if (info.isFile() && info.isExecutable()) return true;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    // inherits also accepts a type derived from a listed one.
    for (const char *runnable : {"application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
                                 "application/x-shellscript", "application/x-desktop", "application/vnd.appimage",
                                 "application/x-msdownload", "application/x-ms-dos-executable", "application/x-msi",
                                 "application/x-executable-script"})
        if (type.inherits(QLatin1String(runnable))) return true;
    return false;
}

bool Shell::isPackage(const QString &path) {
    // Independent of isRunnable: a .deb with its executable bit set passes both tests.
    const QString lower = path.toLower();
    return lower.endsWith(QLatin1String(".deb")) || lower.endsWith(QLatin1String(".rpm")) ||
           lower.endsWith(QLatin1String(".flatpakref"));
}

} // namespace zorbel
