#pragma once

#include <QString>

namespace zorbel {

// Opening things with the desktop's own handlers.
class Shell {
public:
    // Starts the desktop's file manager on the folder (xdg-open, no shell in between); false when
    // the program could not be started.
    static bool openDirectory(const QString &folder);
};

} // namespace zorbel
