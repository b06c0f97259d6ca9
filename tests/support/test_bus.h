#pragma once

// A private D-Bus daemon for one test process: started on a socket in a temporary folder and made
// the session bus (and, when asked, the system bus) of this process before Qt first connects to
// either. Fake desktop services (a file manager, the portal, a notification server, logind) are
// registered on connections of their own to it, so every call goes through a real bus.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zorbel::test {

// The D-Bus address of a socket at this path, escaped as D-Bus addresses are: every byte other
// than letters, digits and -_/.\\ as %XX, so that a temporary folder with a blank (TMPDIR="/tmp/my
// tests") or a comma still gives an address the daemon and the library read back as the same path.
QString unixBusAddress(const QString &socketPath);

class TestBus {
public:
    // Starts the daemon; call before anything in the process touches QDBusConnection::sessionBus().
    explicit TestBus(bool alsoSystemBus = false);
    ~TestBus();

    bool running() const { return !_address.isEmpty(); }
    QString address() const { return _address; }
    // A connection of its own to the bus, for one fake service.
    QDBusConnection connect(const QString &name);

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _daemon;
    QString _address;
    QStringList _connections;
};

} // namespace zorbel::test
