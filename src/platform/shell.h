#pragma once

#include <QString>

namespace zorbel {

// Opening things with the desktop's own handlers. Every operation starts one program without a
// command shell, does not wait for it, and answers false only when it could not be started.
class Shell {
public:
    // Starts the desktop's file manager on the folder (xdg-open).
    static bool openDirectory(const QString &folder);
    // Shows a file in its folder: the file manager on the folder that holds it.
    static bool openFolder(const QString &filePath);
    // Opens a file with the handler the desktop has for its type (xdg-open). A program or script
    // (by its name or its executable bit) is never started: its folder is shown instead.
    static bool openFile(const QString &filePath);
    // Linux desktops share no "open with" chooser: always false, so callers take their fallback.
    static bool openWith(const QString &filePath);
    // A name or mode that would make opening the file run it.
    static bool isProgram(const QString &filePath);
};

} // namespace zorbel
