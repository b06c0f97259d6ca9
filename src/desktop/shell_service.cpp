#include "desktop/shell_service.h"

#include "platform/shell.h"

namespace zorbel {

QCoro::Task<bool> ShellService::openDirectory(QString folder) { co_return Shell::openDirectory(folder); }

} // namespace zorbel
