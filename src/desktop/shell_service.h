#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace zorbel {

// The shell actions of the screens and the tray; see platform/shell.h for what each starts.
class ShellService {
public:
    // Opens the folder in the desktop's file manager; false when that could not be started.
    static QCoro::Task<bool> openDirectory(QString folder);
    // Shows the file in its folder; false when the file manager could not be started.
    static QCoro::Task<bool> openFolder(QString filePath);
    // Opens the file with its handler (a program is only shown in its folder).
    static QCoro::Task<bool> openFile(QString filePath);
    // The desktop's "open with" chooser; false when there is none.
    static QCoro::Task<bool> openWith(QString filePath);
};

// Opens a finished download: openFile, else the "open with" chooser.
QCoro::Task<void> openDownloadedFile(QString filePath);

} // namespace zorbel
