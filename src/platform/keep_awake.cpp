#include "platform/keep_awake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

namespace zorbel {

std::unique_ptr<SleepInhibitor> SleepInhibitor::create() { return std::make_unique<LogindSleepInhibitor>(); }

LogindSleepInhibitor::~LogindSleepInhibitor() { release(); }

bool LogindSleepInhibitor::inhibit() {
    if (_fd >= 0) return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zorbel") << QStringLiteral("Downloads are running") << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    if (!fd.isValid()) return false;
    _fd = ::dup(fd.fileDescriptor());
    return _fd >= 0;
}

void LogindSleepInhibitor::release() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

} // namespace zorbel
