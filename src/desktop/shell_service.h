#pragma once

// Shell actions: opening folders and files for the user with the desktop's own programs. Every
// operation completes with true when the desktop took the request and false when it could not;
// none throws. A downloaded program or script is never started: opening it shows it in its
// folder instead.

#include <QString>

#include <qcoro/qcorotask.h>

namespace zorbel {

class ShellService {
public:
    // The folder of the file, with the file selected (the file manager over D-Bus, else the folder).
    static QCoro::Task<bool> openFolder(QString path);
    // The folder itself.
    static QCoro::Task<bool> openDirectory(QString folder);
    // The desktop's "open with" chooser for the file; without one, its folder.
    static QCoro::Task<bool> openWith(QString path);
    // The file with its type's handler; a file that could run is shown in its folder instead.
    static QCoro::Task<bool> openFile(QString path);
    // A package goes to the desktop's software installer; anything else is shown in its folder.
    static QCoro::Task<bool> runInstaller(QString path);
};

// Opens a finished download: openFile, and the "open with" chooser when that failed; false when
// neither could (the desktop has nothing that opens it, not even its folder).
QCoro::Task<bool> openDownloadedFile(QString path);

} // namespace zorbel
