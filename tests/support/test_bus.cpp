/*
 * Starts a dbus-daemon on a socket in a temporary folder and points this process's bus variables
 * at it. The address the daemon prints is both the sign that it is ready and the mark of success:
 * if it never comes, _address stays empty and running() is false. Connections made through connect
 * are remembered by name, so that the destructor can close them before it kills the daemon.
 */
#include "support/test_bus.h"

#include <QFile>

namespace zorbel::test {

QString unixBusAddress(const QString &socketPath) {
    QByteArray escaped;
    for (const char c : QFile::encodeName(socketPath)) {
        // Unsigned, so that a byte above 127 becomes two hex digits: "é" in UTF-8 gives %c3%a9. A
        // tab is padded to %09.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '/' ||
            u == '.' || u == '\\')
            escaped += c;
        else
            escaped += '%' + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return QStringLiteral("unix:path=") + QString::fromLatin1(escaped);
}

TestBus::TestBus(bool alsoSystemBus) : _daemon(std::make_unique<QProcess>()) {
    const QString address = unixBusAddress(_dir.filePath(QStringLiteral("bus")));
    _daemon->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--address=") + address, QStringLiteral("--print-address=1")});
    if (!_daemon->waitForStarted(5000) || !_daemon->waitForReadyRead(5000)) return;
    _address = QString::fromUtf8(_daemon->readLine()).trimmed();
    if (_address.isEmpty()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", _address.toUtf8());
    if (alsoSystemBus) qputenv("DBUS_SYSTEM_BUS_ADDRESS", _address.toUtf8());
}

TestBus::~TestBus() {
    for (const QString &name : _connections) QDBusConnection::disconnectFromBus(name);
    if (_daemon->state() != QProcess::NotRunning) {
        _daemon->kill();
        _daemon->waitForFinished(5000);
    }
}

QDBusConnection TestBus::connect(const QString &name) {
    _connections << name;
    return QDBusConnection::connectToBus(_address, name);
}

} // namespace zorbel::test
