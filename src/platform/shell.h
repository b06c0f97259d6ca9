#pragma once

// Opening things with the desktop's own handlers. Programs are started without a shell, with
// every argument passed as it is; D-Bus services are called on the session bus.

#include <QString>

#include <qcoro/qcorotask.h>

namespace zorbel {

class Shell {
public:
    // xdg-open on the path (made absolute, so a name like an option or a URL is never read as
    // one); false when the program could not be started.
    static bool openDirectory(const QString &folder);
    static bool openPath(const QString &path);
    // The file manager shows the file selected in its folder (org.freedesktop.FileManager1
    // ShowItems); false when no file manager answers.
    static QCoro::Task<bool> showItem(QString path);
    // The desktop portal's "open with" chooser for the file (org.freedesktop.portal.OpenURI with
    // "ask"); false when there is no portal or it refuses.
    static QCoro::Task<bool> openWithChooser(QString path);
    // Whether a file could run as a program: a program or script by its extension, its type
    // (read from its content too) or its executable bit. Such files are only ever shown.
    static bool isRunnable(const QString &path);
    // A software package that the desktop's installer opens (.deb, .rpm, .flatpakref).
    static bool isPackage(const QString &path);
};

} // namespace zorbel
