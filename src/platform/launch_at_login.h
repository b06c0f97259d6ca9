#pragma once

// Starting the program when the user logs in: the freedesktop.org autostart entry
// $XDG_CONFIG_HOME/autostart/zorbel.desktop (~/.config when XDG_CONFIG_HOME is unset, empty or not
// absolute), which session managers start at log-in.

#include <QString>

namespace zorbel {

class LaunchAtLogin {
public:
    // Names the entry: the application's name and the program to start. Writes nothing.
    static void setup(const QString &appName, const QString &appPath);
    static QString appName();
    static QString appPath();

    // Writes the entry for the named program. Throws FilesystemError (also before setup, and for a
    // name or path with a line break or another control character, which cannot be written as one).
    static void enable();
    // Removes the entry; no entry is no failure. Throws FilesystemError.
    static void disable();
    static bool isEnabled();

    // Read from the environment at each call.
    static QString entryPath();
    // The entry's text for the named program.
    static QString entry();
    // A path as one Exec argument: quoted, with ", `, $ and \ escaped, then escaped again as a string
    // value of the file, and "%" doubled (the Desktop Entry Specification).
    static QString execArgument(const QString &path);
};

} // namespace zorbel
