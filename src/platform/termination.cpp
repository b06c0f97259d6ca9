/*
 * Carries a Unix signal into the event loop over one socket pair: onSignal writes its number to
 * gPipe[0], and a notifier on gPipe[1] reads it and emits requested(). The pair is global because
 * a signal handler is given no object. Nothing is emitted until the event loop runs.
 */
#include "platform/termination.h"

#include <QDebug>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace zorbel {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
int gPipe[2] = {-1, -1};

void onSignal(int signalNumber) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing but an async-signal-safe write here; a full socket only loses a repeated request.
    [[maybe_unused]] const ssize_t written = ::write(gPipe[0], &byte, 1);
    errno = saved;
}

} // namespace

TerminationRequests::TerminationRequests(QObject *parent) : QObject(parent) {
    // A second object stays inactive: with _notifier null, its destructor leaves the first one's
    // signals and sockets alone.
    if (gPipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPipe) != 0) {
        qDebug().noquote() << QStringLiteral("Termination: no signal socket; signals end the program at once");
        gPipe[0] = gPipe[1] = -1;
        return;
    }
    _notifier = new QSocketNotifier(gPipe[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(gPipe[1], &byte, 1) == 1) Q_EMIT requested(int(byte));
    });
    // Installed last, so that onSignal finds an open socket.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals) ::sigaction(signalNumber, &action, nullptr);
}

TerminationRequests::~TerminationRequests() {
    if (!_notifier) return;
    // The handlers go before the sockets close, or a late signal would write to a closed or reused
    // descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kSignals) ::sigaction(signalNumber, &action, nullptr);
    delete _notifier;
    _notifier = nullptr;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

} // namespace zorbel
