/*
 * Turns requests to open a path into Shell calls, with a folder view as the usual fallback.
 * isRunnable() is asked before a file is passed to a handler, and a yes diverts to openFolder(),
 * which only displays the item. The bool of the last attempt travels back through the awaiting
 * callers.
 */
#include "desktop/shell_service.h"

#include <QFileInfo>

#include "platform/shell.h"

namespace zorbel {

QCoro::Task<bool> ShellService::openFolder(QString path) {
    auto showing = Shell::showItem(path);
    if (co_await std::move(showing)) co_return true;
    // absolutePath() drops the file name: for /a/b/c.zip the fallback opens /a/b.
    auto opening = Shell::openDirectory(QFileInfo(path).absolutePath());
    co_return co_await std::move(opening);
}

QCoro::Task<bool> ShellService::openDirectory(QString folder) {
    auto opening = Shell::openDirectory(std::move(folder));
    co_return co_await std::move(opening);
}

QCoro::Task<bool> ShellService::openWith(QString path) {
    // A program or script is never offered to a handler that might run it.
    if (Shell::isRunnable(path)) {
        auto showing = openFolder(path);
        co_return co_await std::move(showing);
    }
    auto asking = Shell::openWithChooser(path);
    if (co_await std::move(asking)) co_return true;
    auto opening = Shell::openDirectory(QFileInfo(path).absolutePath());
    co_return co_await std::move(opening);
}

QCoro::Task<bool> ShellService::openFile(QString path) {
    if (Shell::isRunnable(path)) {
        auto showing = openFolder(path);
        co_return co_await std::move(showing);
    }
    auto opening = Shell::openPath(std::move(path));
    co_return co_await std::move(opening);
}

QCoro::Task<bool> ShellService::runInstaller(QString path) {
    // Both tests must hold: a package that also counts as runnable is shown in its folder, not
    // opened.
    if (Shell::isPackage(path) && !Shell::isRunnable(path)) {
        auto opening = Shell::openPath(std::move(path));
        co_return co_await std::move(opening);
    }
    auto showing = openFolder(path);
    co_return co_await std::move(showing);
}

QCoro::Task<bool> openDownloadedFile(QString path) {
    // Passed as a copy, since openWith() needs path again after a failure. For a runnable file
    // both calls end in openFolder().
    auto opening = ShellService::openFile(path);
    if (co_await std::move(opening)) co_return true;
    auto choosing = ShellService::openWith(path);
    co_return co_await std::move(choosing);
}

} // namespace zorbel
