/*
 * Moves IPv4 datagrams between the caller and the system, with two sets of method bodies chosen at
 * build time. On Unix, Native holds a raw descriptor and a notifier, and Linux moves whole batches
 * per system call; elsewhere it wraps a QUdpSocket. After bind, waiting datagrams are announced
 * through onReadable and taken with read, which hands out pointers into storage kept by Native.
 * Outgoing datagrams gather in _queued until flush, and close discards what is still there, so a
 * caller that wants them sent must flush first.
 */
#include "services/torrent/udp_socket.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace zorbel {

namespace {

// Datagrams taken by one read at most.
constexpr int kReadBatch = 64;

} // namespace

#ifdef Q_OS_UNIX

struct UdpSocket::Native {
    // -1 marks a closed socket, which the other methods test before they touch the system.
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // One slot of 2048 bytes for each of 64 datagrams, 128 KiB in all, allocated once.
    // Datagram::data points into it, which is why the next read invalidates earlier results.
    std::vector<char> arena = std::vector<char>(size_t(kReadBatch) * UdpSocket::kMaxDatagram);
};

UdpSocket::UdpSocket() : _native(std::make_unique<Native>()) {}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::bind(int bufferBytes) {
    // A second bind keeps the open socket and ignores the new buffer size.
    if (_native->fd >= 0) return true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    // The descriptor is still local here, so a failure closes it and leaves the object as unbound
    // as before.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // The system caps the sizes at its own limits; a failure leaves its defaults.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    // Reads back what the system really gave, as the request may have been capped. If this fails,
    // the recorded size stays as it was.
    int granted = 0;
    socklen_t grantedLength = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0) _receiveBuffer = granted;
    _native->fd = fd;
    _native->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // onReadable is looked up at each signal, so it may be set or replaced after bind.
    QObject::connect(_native->notifier.get(), &QSocketNotifier::activated, this, [this]() {
        if (onReadable) onReadable();
    });
    return true;
}

bool UdpSocket::isOpen() const { return _native->fd >= 0; }

void UdpSocket::setReadNotification(bool on) {
    if (_native->notifier) _native->notifier->setEnabled(on);
}

// Asks the system, because bind requested port 0 and does not know the port chosen.
quint16 UdpSocket::localPort() const {
    if (_native->fd < 0) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(_native->fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

void UdpSocket::close() {
    _queued.clear();
    if (_native->fd < 0) return;
    // Possibly called from inside the notifier's own signal: it goes from the event loop.
    if (QSocketNotifier *notifier = _native->notifier.release()) {
        // Turned off before the descriptor closes: its deletion comes later, and until then it
        // must not watch a number the system may give to another file.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(_native->fd);
    _native->fd = -1;
}

int UdpSocket::read(Datagram *out, int max) {
    if (_native->fd < 0 || max <= 0) return 0;
    // The arrays here and the arena have 64 slots, so a larger request is cut: asking for 100
    // returns 64 at most.
    max = std::min(max, kReadBatch);
    sockaddr_in from[kReadBatch];
#ifdef Q_OS_LINUX
    mmsghdr messages[kReadBatch];
    iovec vectors[kReadBatch];
    for (int i = 0; i < max; ++i) {
        // Message i gets its own slot, starting at i * 2048, so a datagram that is too long is cut
        // and cannot run into its neighbour.
        vectors[i] = {_native->arena.data() + size_t(i) * kMaxDatagram, size_t(kMaxDatagram)};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n;
    ++_readCalls;
    // Only an interruption by a signal is retried. An empty socket and any other error both end as
    // 0.
    do {
        n = ::recvmmsg(_native->fd, messages, unsigned(max), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i)
        out[i] = {vectors[i].iov_base ? static_cast<const char *>(vectors[i].iov_base) : nullptr, int(messages[i].msg_len),
                  ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
    return n;
#else
    int n = 0;
    while (n < max) {
        socklen_t length = sizeof from[n];
        char *buffer = _native->arena.data() + size_t(n) * kMaxDatagram;
        ++_readCalls;
        const ssize_t got = ::recvfrom(_native->fd, buffer, kMaxDatagram, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from[n]), &length);
        // An interrupted call tries the same slot again, since n has not moved. A result of 0 is
        // an empty datagram and counts as one; only a negative result ends the batch.
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out[n] = {buffer, int(got), ntohl(from[n].sin_addr.s_addr), ntohs(from[n].sin_port)};
        ++n;
    }
    return n;
#endif
}

namespace {

sockaddr_in addressOf(quint32 ip, quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

} // namespace

// Goes past the queue, so it can overtake datagrams queued earlier. With a full system buffer the
// datagram is lost and the event loop does not wait.
void UdpSocket::send(const QByteArray &bytes, quint32 ip, quint16 port) {
    if (_native->fd < 0) return;
    const sockaddr_in to = addressOf(ip, port);
    ssize_t sent;
    ++_sendCalls;
    ++_datagramsSent;
    do {
        sent = ::sendto(_native->fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
}

void UdpSocket::flush() {
    if (_native->fd < 0) {
        _queued.clear();
        return;
    }
#ifdef Q_OS_LINUX
    size_t at = 0;
    while (at < _queued.size()) {
        // 150 queued datagrams go out as calls of 64, 64 and 22.
        const size_t count = std::min(_queued.size() - at, size_t(kSendBatch));
        mmsghdr messages[kSendBatch];
        iovec vectors[kSendBatch];
        sockaddr_in to[kSendBatch];
        for (size_t i = 0; i < count; ++i) {
            const Out &out = _queued[at + i];
            to[i] = addressOf(out.ip, out.port);
            // Points at the bytes held in _queued, so the queue must not change before the call
            // returns. The cast is needed because iovec has no const form; sending only reads the
            // bytes.
            vectors[i] = {const_cast<char *>(out.bytes.constData()), size_t(out.bytes.size())};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
        }
        int sent;
        ++_sendCalls;
        do {
            // May send only part of the batch, and reports an error only when the first message
            // fails. If the tenth of 64 is refused, this returns 9; the next call starts at that
            // datagram, fails, and the loop steps over it.
            sent = ::sendmmsg(_native->fd, messages, unsigned(count), MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent > 0) _datagramsSent += sent;
        // A full buffer drops the rest of this flush; a datagram the system refuses is skipped.
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
            sent = 1;
        }
        // Moves on by at least one, so the loop ends whatever the call returned.
        at += size_t(std::max(sent, 1));
    }
#else
    for (const Out &out : _queued) send(out.bytes, out.ip, out.port);
#endif
    _queued.clear();
}

#else

// Without POSIX sockets: Qt's socket, one datagram per call.
struct UdpSocket::Native {
    std::unique_ptr<QUdpSocket> socket;
    // Owns the bytes of the last read. Growing the vector moves the QByteArray objects but not
    // their heap data, so pointers already handed out stay valid.
    std::vector<QByteArray> held;
};

UdpSocket::UdpSocket() : _native(std::make_unique<Native>()) {}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::bind(int bufferBytes) {
    if (_native->socket) return true;
    // Stored in Native only once bound, so a failed bind leaves the object closed.
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress::AnyIPv4, 0)) return false;
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bufferBytes);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, bufferBytes);
    QObject::connect(socket.get(), &QUdpSocket::readyRead, this, [this]() {
        if (onReadable) onReadable();
    });
    _native->socket = std::move(socket);
    return true;
}

bool UdpSocket::isOpen() const { return _native->socket != nullptr; }

// Nothing is paused in this build: onReadable keeps being called whatever is asked.
// receiveBuffer() also stays at 0, meaning unknown.
void UdpSocket::setReadNotification(bool) {}

quint16 UdpSocket::localPort() const { return _native->socket ? _native->socket->localPort() : 0; }

void UdpSocket::close() {
    _queued.clear();
    if (QUdpSocket *socket = _native->socket.release()) {
        // Disconnected first, so that closing cannot call onReadable again. Deletion waits for the
        // event loop because close may run inside the socket's own readyRead.
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
}

int UdpSocket::read(Datagram *out, int max) {
    if (!_native->socket) return 0;
    _native->held.clear();
    int n = 0;
    while (n < std::min(max, kReadBatch) && _native->socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = _native->socket->receiveDatagram(kMaxDatagram);
        // An invalid datagram takes no slot in `out`.
        if (!d.isValid()) continue;
        _native->held.push_back(d.data());
        out[n++] = {_native->held.back().constData(), int(_native->held.back().size()), d.senderAddress().toIPv4Address(),
                    quint16(d.senderPort())};
    }
    return n;
}

void UdpSocket::send(const QByteArray &bytes, quint32 ip, quint16 port) {
    if (_native->socket) _native->socket->writeDatagram(bytes, QHostAddress(ip), port);
}

void UdpSocket::flush() {
    // On a closed socket each send does nothing and the queue is simply emptied.
    for (const Out &out : _queued) send(out.bytes, out.ip, out.port);
    _queued.clear();
}

#endif

void UdpSocket::queue(QByteArray bytes, quint32 ip, quint16 port) {
    _queued.push_back(Out{std::move(bytes), ip, port});
    // At 256 datagrams, four full batches, the queue goes out without waiting for the caller,
    // which bounds the memory it holds.
    if (_queued.size() >= size_t(kSendBatch) * 4) flush();
}

} // namespace zorbel
