#pragma once

// Opening things with the desktop's own handlers. Programs are started without a shell, with
// every argument passed as it is; D-Bus services are called on the session bus.

#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace zorbel {

class Shell {
public:
    // xdg-open on the path (made absolute, so a name like an option or a URL is never read as
    // one); false when it could not be started or ended with a failure (no handler for the path,
    // or the handler failed) within kHandlerWait. Still running by then, it counts as opened: with
    // no desktop of its own it runs the handler itself and stays until that ends.
    static QCoro::Task<bool> openDirectory(QString folder);
    static QCoro::Task<bool> openPath(QString path);
    static constexpr std::chrono::milliseconds kHandlerWait{10000};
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
