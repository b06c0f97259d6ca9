#pragma once

#include <QString>

#include <functional>

namespace zorbel {

// Makes the desktop open magnet: links and .torrent files with this copy of Zorbel: a desktop entry
// in the user's applications folder that names both types and the running executable, made the
// user's default for both through xdg-mime. Rewritten at every start, once the window has shown
// its first frame; the event loop does not wait for xdg-mime.
class ProtocolRegistrar {
public:
    // Writes the entry, then starts xdg-mime; done (if any) is called once that has ended. Logs
    // "ProtocolRegistrar: " and the failure, never throws.
    static void registerAll(std::function<void()> done = {});
    // The entry for an executable (Exec quoted per the Desktop Entry Specification).
    static QString desktopEntry(const QString &executable);
    // <user data folder>/applications/zorbel.desktop
    static QString entryPath();
};

} // namespace zorbel
