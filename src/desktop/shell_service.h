#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace zorbel {

class ShellService {
public:
    // Opens the folder in the desktop's file manager; false when that could not be started.
    static QCoro::Task<bool> openDirectory(QString folder);
};

} // namespace zorbel
