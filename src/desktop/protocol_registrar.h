#pragma once

#include <QString>

namespace zorbel {

// Makes the desktop open magnet: links and .torrent files with this copy of Zorbel: a desktop entry
// in the user's applications folder that names both types and the running executable, made the
// user's default for both through xdg-mime. Rewritten at every start.
class ProtocolRegistrar {
public:
    // Logs "ProtocolRegistrar: " and the failure, never throws.
    static void registerAll();
    // The entry for an executable (Exec quoted per the Desktop Entry Specification).
    static QString desktopEntry(const QString &executable);
    // <user data folder>/applications/zorbel.desktop
    static QString entryPath();
};

} // namespace zorbel
