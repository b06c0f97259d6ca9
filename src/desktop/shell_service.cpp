#include "desktop/shell_service.h"

#include "platform/shell.h"

namespace zorbel {

QCoro::Task<bool> ShellService::openDirectory(QString folder) { co_return Shell::openDirectory(folder); }
QCoro::Task<bool> ShellService::openFolder(QString filePath) { co_return Shell::openFolder(filePath); }
QCoro::Task<bool> ShellService::openFile(QString filePath) { co_return Shell::openFile(filePath); }
QCoro::Task<bool> ShellService::openWith(QString filePath) { co_return Shell::openWith(filePath); }

QCoro::Task<void> openDownloadedFile(QString filePath) {
    auto opened = ShellService::openFile(filePath);
    if (co_await std::move(opened)) co_return;
    auto chooser = ShellService::openWith(filePath);
    co_await std::move(chooser);
}

} // namespace zorbel
