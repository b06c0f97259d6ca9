/*
 * Holds a logind sleep lock for as long as it is wanted. Asking sends an asynchronous call whose
 * answer carries a file descriptor; keeping that descriptor open is the lock, and closing it gives
 * the lock up. The state is shared with the pending answer, which checks whether the lock is still
 * wanted.
 */
#include "platform/keep_awake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

namespace zorbel {

std::unique_ptr<SleepInhibitor> SleepInhibitor::create() { return std::make_unique<LogindSleepInhibitor>(); }

struct LogindSleepInhibitor::State {
    int fd = -1;
    bool wanted = false;  // inhibit() was the last word
    bool asking = false;  // a call is under way
};

LogindSleepInhibitor::LogindSleepInhibitor() : _s(std::make_shared<State>()) {}

LogindSleepInhibitor::~LogindSleepInhibitor() {
    _s->wanted = false;
    release();
}

bool LogindSleepInhibitor::holding() const { return _s->fd >= 0; }

bool LogindSleepInhibitor::inhibit() {
    _s->wanted = true;
    // While a call is pending no second one is sent: inhibit, release, inhibit in quick succession
    // ends with the first answer being kept.
    if (_s->fd >= 0 || _s->asking) return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zorbel") << QStringLiteral("Downloads are running") << QStringLiteral("block");
    _s->asking = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // A weak reference, so an answer that arrives after the owner is destroyed finds no state and
    // keeps nothing.
    std::weak_ptr<State> weak = _s;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [weak](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const auto s = weak.lock();
        if (!s) return;
        // Cleared before the reply is checked, so after a failure the next inhibit() can ask
        // again.
        s->asking = false;
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
        // Released meanwhile: the lock is dropped at once by not keeping its descriptor.
        if (!fd.isValid() || !s->wanted) return;
        // The reply's object closes its own descriptor when it goes, so a duplicate is needed to
        // hold the lock.
        s->fd = ::dup(fd.fileDescriptor());
    });
    return true;
}

void LogindSleepInhibitor::release() {
    _s->wanted = false;
    if (_s->fd >= 0) ::close(_s->fd);
    _s->fd = -1;
}

} // namespace zorbel
