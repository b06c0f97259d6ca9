#include "support/test_bus.h"

#include <QFile>

namespace zorbel::test {

TestBus::TestBus(bool alsoSystemBus) : _daemon(std::make_unique<QProcess>()) {
    const QString address = QStringLiteral("unix:path=") + _dir.filePath(QStringLiteral("bus"));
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
