#include "app/shell_qml.h"

#include <QFileInfo>
#include <QTimer>

#include "app/guarded_callback.h"
#include "core/async.h"
#include "desktop/shell_service.h"

namespace zorbel {

namespace {

// The action itself has already run when this is called; only its answer waits. The zero timer
// keeps done from running inside the caller's own call, and the answer is dropped if context is
// destroyed first.
void answerLater(QObject *context, bool ok, QObject *guard, const QJSValue &done) {
    QTimer::singleShot(0, context, [ok, callback = GuardedCallback(guard, done)] { callback({QJSValue(ok)}); });
}

} // namespace

ShellQml &ShellQml::instance() {
    static ShellQml shell;
    return shell;
}

void ShellQml::openDownloadedFile(const QString &path, QObject *guard, const QJSValue &done) {
    // An empty path starts no action and leaves done uncalled.
    if (path.isEmpty()) return;
    if (_stand) {
        answerLater(this, _stand(QStringLiteral("openDownloadedFile"), path), guard, done);
        return;
    }
    guarded::start(zorbel::openDownloadedFile(path), GuardedCallback(guard, done), QStringLiteral("open file"));
}

void ShellQml::openWith(const QString &path, QObject *guard, const QJSValue &done) {
    if (_stand) {
        answerLater(this, _stand(QStringLiteral("openWith"), path), guard, done);
        return;
    }
    guarded::start(ShellService::openWith(path), GuardedCallback(guard, done), QStringLiteral("open with"));
}

void ShellQml::openFolder(const QString &path, QObject *guard, const QJSValue &done) {
    if (_stand) {
        answerLater(this, _stand(QStringLiteral("openFolder"), path), guard, done);
        return;
    }
    guarded::start(ShellService::openFolder(path), GuardedCallback(guard, done), QStringLiteral("open folder"));
}

// A folder at the path gives false, as isFile accepts files only.
bool ShellQml::isThere(const QString &path) const { return !path.isEmpty() && QFileInfo(path).isFile(); }

void ShellQml::openDirectory(const QString &folder) {
    if (_stand) {
        _stand(QStringLiteral("openDirectory"), folder);
        return;
    }
    detach(ShellService::openDirectory(folder), QStringLiteral("open directory"));
}

} // namespace zorbel
