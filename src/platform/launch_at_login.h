#pragma once

// Starting the program when the user logs in: an XDG autostart entry in the user's configuration
// folder (<config>/autostart/zorbel.desktop).

#include <QString>

namespace zorbel {

class LaunchAtLogin {
public:
    // Names the entry: the application's name and the program to start. Writes nothing.
    static void setup(const QString &appName, const QString &appPath);
    static QString appName();
    static QString appPath();

    // Writes the entry for the named program. Throws FilesystemError.
    static void enable();
    // Removes the entry. Throws FilesystemError.
    static void disable();
    static bool isEnabled();

    static QString entryPath();
    // The entry's text for the named program (Exec quoted per the Desktop Entry Specification).
    static QString entry();
};

} // namespace zorbel
