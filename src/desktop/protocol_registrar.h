#pragma once

#include <QString>

namespace zorbel {

// Makes the desktop offer Zorbel for magnet: links and .torrent files: a desktop entry in the
// user's applications folder that names both types. The user's default choices are left alone.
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
