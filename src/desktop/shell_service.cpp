#include "desktop/shell_service.h"

#include <QFileInfo>

#include "platform/shell.h"

namespace zorbel {

QCoro::Task<bool> ShellService::openFolder(QString path) {
    auto showing = Shell::showItem(path);
    if (co_await std::move(showing)) co_return true;
    co_return Shell::openDirectory(QFileInfo(path).absolutePath());
}

QCoro::Task<bool> ShellService::openDirectory(QString folder) { co_return Shell::openDirectory(folder); }

QCoro::Task<bool> ShellService::openWith(QString path) {
    // A program or script is never offered to a handler that might run it.
    if (Shell::isRunnable(path)) {
        auto showing = openFolder(path);
        co_return co_await std::move(showing);
    }
    auto asking = Shell::openWithChooser(path);
    if (co_await std::move(asking)) co_return true;
    co_return Shell::openDirectory(QFileInfo(path).absolutePath());
}

QCoro::Task<bool> ShellService::openFile(QString path) {
    if (Shell::isRunnable(path)) {
        auto showing = openFolder(path);
        co_return co_await std::move(showing);
    }
    co_return Shell::openPath(path);
}

QCoro::Task<bool> ShellService::runInstaller(QString path) {
    if (Shell::isPackage(path) && !Shell::isRunnable(path)) co_return Shell::openPath(path);
    auto showing = openFolder(path);
    co_return co_await std::move(showing);
}

QCoro::Task<void> openDownloadedFile(QString path) {
    auto opening = ShellService::openFile(path);
    if (co_await std::move(opening)) co_return;
    auto choosing = ShellService::openWith(path);
    co_await std::move(choosing);
}

} // namespace zorbel
