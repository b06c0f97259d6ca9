/*
 * Carries HTTP/1.1 exchanges over non-blocking TCP sockets, driven by notifiers in the Qt event
 * loop. An exchange asks its pool for a connection and gets an idle socket, leave to open a new
 * one, or a place in the queue for its host and port. It then connects if needed, sends the
 * request, parses the head and picks the body's framing; body bytes go into ready blocks or
 * straight into a pipe. An exchange ends in finish() or abort(), which hand the socket or the bare
 * slot back, and that lets the pool serve the next one waiting.
 */
#include "core/http1_connection.h"

#include "core/http_headers.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorbel::http1 {

namespace {

// Head bytes read past the limit the client checks exactly (names and values), so that the status
// line and the line ends of a block just within that limit still fit.
constexpr qsizetype kHeadScanBytes = 64 * 1024 + 4096;
// Largest single read while the head is incomplete; it also bounds how many body bytes can be
// pulled in along with the head.
constexpr qint64 kHeadRead = 16 * 1024;
// Chunked reads use this bound in place of the reader's block size, because the decoder writes the
// payload to a block of its own.
constexpr qint64 kChunkedRead = 256 * 1024;

QString errnoText(int e) {
    switch (e) {
    case ECONNREFUSED: return QStringLiteral("Connection refused");
    case ETIMEDOUT: return QStringLiteral("Connection timed out");
    case ENETUNREACH:
    case EHOSTUNREACH: return QStringLiteral("Network unreachable");
    case ECONNRESET:
    case EPIPE: return QStringLiteral("Connection closed");
    default: return QString::fromLocal8Bit(std::strerror(e));
    }
}

// Gives 0 for a failed ioctl, an empty buffer and a connection at its end alike, so callers that
// must tell these apart still try a recv().
qint64 pendingBytes(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

// The bytes are a complete sockaddr, so connectNext() can take the family from them and pass their
// size as the address length. Any other protocol gives an empty array, which the lookup handler
// skips.
QByteArray socketAddress(const QHostAddress &address, quint16 port) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // Qt gives the IPv4 address as a number in host order, so it needs swapping; the IPv6
        // bytes below are already in network order and are copied as they are.
        in.sin_addr.s_addr = htonl(address.toIPv4Address());
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, &a, sizeof a);
        bool ok = false;
        // Only a numeric scope is used: "2" gives 2, while an empty scope does not parse and
        // leaves the field at 0.
        const uint scope = address.scopeId().toUInt(&ok);
        if (ok) in6.sin6_scope_id = scope;
        return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Socket

Socket::Socket(int f, QString k) : fd(f), key(std::move(k)), readable(f, QSocketNotifier::Read), writable(f, QSocketNotifier::Write) {
    // Qt enables a notifier when it is constructed. Both stay off until an owner has connected
    // handlers and wants the events.
    readable.setEnabled(false);
    writable.setEnabled(false);
}

Socket::~Socket() {
    // The notifiers go off before the descriptor closes, so the event loop does not watch a number
    // the system may hand out again. After dispose() `fd` is -1 and the close is skipped.
    readable.setEnabled(false);
    writable.setEnabled(false);
    if (fd >= 0) ::close(fd);
}

namespace {

// Notifiers may be destroyed while they signal (a connection closed from its own handler): the
// socket is closed at once and freed from the event loop.
void dispose(std::unique_ptr<Socket> socket) {
    if (!socket) return;
    socket->readable.setEnabled(false);
    socket->writable.setEnabled(false);
    QObject::disconnect(&socket->readable, nullptr, nullptr, nullptr);
    QObject::disconnect(&socket->writable, nullptr, nullptr, nullptr);
    ::close(std::exchange(socket->fd, -1));
    // Ownership passes to the queued call, so the notifiers outlive the handler that may be
    // running now.
    Socket *raw = socket.release();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [raw]() { delete raw; }, Qt::QueuedConnection);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pool

Pool::~Pool() { close(); }

void Pool::close() {
    // Set first: sockets still in use are then closed by release() when they come back, and
    // request() turns new exchanges away.
    _closed = true;
    for (auto &[key, list] : _idle)
        for (auto &socket : list) dispose(std::move(socket));
    _idle.clear();
    _queued.clear();
}

void Pool::request(Exchange *exchange) {
    if (_closed) {
        exchange->fail(QStringLiteral("HTTP client closed"));
        return;
    }
    const QString &key = exchange->_key;
    auto idle = _idle.find(key);
    if (idle != _idle.end() && !idle->second.empty()) {
        // Takes the connection released last. Idle connections are still counted in _open, so the
        // count does not change here.
        std::unique_ptr<Socket> socket = std::move(idle->second.back());
        idle->second.pop_back();
        // The watcher set in release() must come off before the exchange uses the socket, or the
        // first byte of the answer would be taken for unasked data and the connection closed.
        QObject::disconnect(&socket->readable, nullptr, nullptr, nullptr);
        socket->readable.setEnabled(false);
        exchange->begin(std::move(socket), true);
        return;
    }
    if (openOf(key) < kMaxPerKey) {
        // Counted before begin(), which can fail at once and give the slot back through lost().
        // With five open the count becomes 6, and a further request for this key has to wait.
        opened(key);
        exchange->begin(nullptr, false);
        return;
    }
    _queued[key].push_back(exchange);
}

void Pool::withdraw(Exchange *exchange) {
    auto it = _queued.find(exchange->_key);
    if (it == _queued.end()) return;
    // Entries of exchanges already destroyed are swept out too. An exchange that is not queued is
    // simply not found, so finish() and abort() call this without checking.
    std::erase_if(it->second, [exchange](const QPointer<Exchange> &q) { return q.isNull() || q.data() == exchange; });
}

void Pool::release(std::unique_ptr<Socket> socket, bool reusable) {
    // Copied because the socket, and its key with it, is moved away before the key is last needed.
    const QString key = socket->key;
    if (!reusable || _closed) {
        dispose(std::move(socket));
        lost(key);
        return;
    }
    socket->writable.setEnabled(false);
    // An idle connection the server closes (or writes to unasked) is closed here.
    Socket *raw = socket.get();
    // Weak, because the pool owns the socket whose notifier holds this handler; a shared pointer
    // would form a cycle and keep the pool alive.
    std::weak_ptr<Pool> weak = weak_from_this();
    QObject::connect(&raw->readable, &QSocketNotifier::activated, &raw->readable, [weak, raw, key]() {
        auto pool = weak.lock();
        if (!pool) return;
        char c;
        // Peeks without taking the byte. No data or an interruption is a false alarm; the end of
        // the connection, a byte or another error all mean the connection has to go.
        const ssize_t n = ::recv(raw->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        auto &list = pool->_idle[key];
        const auto it = std::find_if(list.begin(), list.end(), [raw](const auto &s) { return s.get() == raw; });
        if (it == list.end()) return;
        std::unique_ptr<Socket> gone = std::move(*it);
        list.erase(it);
        dispose(std::move(gone));
        pool->lost(key);
    });
    raw->readable.setEnabled(true);
    _idle[key].push_back(std::move(socket));
    // Runs after the socket has joined the idle list, so a waiting exchange can take it right
    // away.
    serveQueue(key);
}

// Gives one slot back and lets a waiting exchange use it: with 6 open and one lost the count falls
// to 5, and the first in the queue may open a new connection.
void Pool::lost(const QString &key) {
    auto it = _open.find(key);
    if (it != _open.end() && --it->second <= 0) _open.erase(it);
    serveQueue(key);
}

void Pool::serveQueue(const QString &key) {
    auto it = _queued.find(key);
    while (it != _queued.end() && !it->second.empty()) {
        const auto idle = _idle.find(key);
        const bool haveIdle = idle != _idle.end() && !idle->second.empty();
        // Without this check request() would put the exchange back at the end of the queue, and
        // the loop would not end.
        if (!haveIdle && openOf(key) >= kMaxPerKey) return;
        QPointer<Exchange> next = it->second.front();
        it->second.pop_front();
        if (next) request(next.data());
        // Looked up afresh because request() can fail an exchange at once, which comes back here
        // through lost() and changes the same queue.
        it = _queued.find(key);
    }
}

// ---------------------------------------------------------------------------------------------
// Exchange

Exchange::Exchange(const std::shared_ptr<Pool> &pool, Request request, std::function<void()> changed)
    : _pool(pool), _request(std::move(request)), _changed(std::move(changed)) {
    // Host names ignore case, so "LocalHost" and "localhost" on port 8080 share the key
    // "localhost:8080" and its connections.
    _key = _request.host.toLower() + QLatin1Char(':') + QString::number(_request.port);
}

Exchange::~Exchange() { abort(); }

void Exchange::start() {
    if (auto pool = _pool.lock()) {
        pool->request(this);
    } else {
        fail(QStringLiteral("HTTP client closed"));
    }
}

void Exchange::abort() {
    if (_aborted) return;
    // Set before anything else, so that notify() queues nothing more and a call already queued
    // does nothing when it runs.
    _aborted = true;
    // An exchange that ended earlier keeps its own outcome.
    if (!_ended) {
        _ended = true;
        _failure = QStringLiteral("Operation canceled");
    }
    _phase = Phase::Done;
    auto pool = _pool.lock();
    if (pool) pool->withdraw(this);
    if (_socket) {
        // Not reusable: part of the request or answer may still be under way on this connection.
        if (pool) pool->release(std::move(_socket), false);
        else dispose(std::move(_socket));
    } else if (_holdsSlot && pool) {
        // A slot without a socket, as during the host lookup, still counts in the pool and has to
        // be given back by itself.
        pool->lost(_key);
    }
    _holdsSlot = false;
}

void Exchange::begin(std::unique_ptr<Socket> socket, bool reused) {
    // The pool has already counted this connection; from here on the exchange must give the slot
    // back exactly once.
    _holdsSlot = true;
    _reused = reused;
    if (socket) {
        _socket = std::move(socket);
        QObject::connect(&_socket->readable, &QSocketNotifier::activated, this, [this]() { onReadable(); });
        QObject::connect(&_socket->writable, &QSocketNotifier::activated, this, [this]() { onWritable(); });
        _phase = Phase::Answer;
        _sent = 0;
        sendSome();
        // Reading is watched even when part of the request still waits to go out, so an early
        // answer is noticed. sendSome() may have ended the exchange, hence the check.
        if (!_ended) watchSocket(true);
        return;
    }
    _phase = Phase::Resolving;
    const QHostAddress literal(_request.host);
    // A host written as a numeric address needs no lookup.
    if (!literal.isNull()) {
        _addresses = {socketAddress(literal, _request.port)};
        _nextAddress = 0;
        connectNext();
        return;
    }
    QHostInfo::lookupHost(_request.host, this, [this](const QHostInfo &info) {
        // The exchange may have been aborted while the lookup ran; its result must not start a
        // connection then.
        if (_aborted || _phase != Phase::Resolving) return;
        QList<QByteArray> addresses;
        for (const QHostAddress &a : info.addresses()) {
            const QByteArray sa = socketAddress(a, _request.port);
            if (!sa.isEmpty()) addresses.append(sa);
        }
        if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
            fail(QStringLiteral("Host %1 not found").arg(_request.host));
            return;
        }
        _addresses = addresses;
        _nextAddress = 0;
        connectNext();
    });
}

// Tries the addresses in order until one connects or is under way. _nextAddress keeps the
// position, so onWritable() can call this again after a late failure and go on with the next
// address. All the attempts share one slot.
void Exchange::connectNext() {
    _phase = Phase::Connecting;
    while (_nextAddress < _addresses.size()) {
        const QByteArray &sa = _addresses[_nextAddress++];
        const auto *addr = reinterpret_cast<const sockaddr *>(sa.constData());
        const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            _connectError = errnoText(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int r;
        do {
            r = ::connect(fd, addr, socklen_t(sa.size()));
        } while (r != 0 && errno == EINTR);
        // EINPROGRESS is the usual answer of a non-blocking connect; the outcome comes later, in
        // onWritable().
        if (r != 0 && errno != EINPROGRESS) {
            _connectError = errnoText(errno);
            ::close(fd);
            continue;
        }
        _socket = std::make_unique<Socket>(fd, _key);
        QObject::connect(&_socket->readable, &QSocketNotifier::activated, this, [this]() { onReadable(); });
        QObject::connect(&_socket->writable, &QSocketNotifier::activated, this, [this]() { onWritable(); });
        if (r == 0) {
            _phase = Phase::Answer;
            sendSome();
            if (!_ended) watchSocket(true);
        } else {
            // The socket turns writable when the attempt is over, whether it succeeded or failed.
            _socket->writable.setEnabled(true);
        }
        return;
    }
    // The error of the last attempt is reported: with a first address unreachable and a second
    // refused, the text is "Connection refused".
    fail(_connectError.isEmpty() ? QStringLiteral("Connection refused") : _connectError);
}

void Exchange::onWritable() {
    if (!_socket || _ended) return;
    if (_phase == Phase::Connecting) {
        // SO_ERROR holds the result of the connect that was under way; 0 means the connection
        // stands.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(_socket->fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            _connectError = errnoText(error);
            // Disposed of directly rather than through release(), because the slot is kept for the
            // next address.
            dispose(std::move(_socket));
            connectNext();
            return;
        }
        _phase = Phase::Answer;
        _socket->writable.setEnabled(false);
        sendSome();
        if (!_ended) watchSocket(true);
        return;
    }
    sendSome();
}

// A connection kept from an earlier request may have been closed by the server meanwhile: a
// request that got no byte of answer on it is sent once more on a new one, when sending it twice
// does no harm.
bool Exchange::retryOnNewConnection() {
    const bool idempotent = _request.method == "GET" || _request.method == "HEAD" || _request.method == "OPTIONS";
    // Each condition rules out a retry: a fresh connection, a retry already made, an answer begun,
    // or a method that might act twice.
    if (!_reused || _retried || _answerStarted || !idempotent) return false;
    // Set before the new attempt, so a second failure is reported whichever connection the pool
    // gives next.
    _retried = true;
    auto pool = _pool.lock();
    if (!pool) return false;
    // Cleared first, since release() itself lowers the count; request() then counts a new
    // connection if it opens one.
    _holdsSlot = false;
    pool->release(std::move(_socket), false);
    _reused = false;
    _sent = 0;
    _headBytes.clear();
    _phase = Phase::Queued;
    // This may run begin() and sendSome() before it returns, or leave the exchange queued without
    // a socket. Callers therefore return at once and do not touch the old state.
    pool->request(this);
    return true;
}

void Exchange::sendSome() {
    const QByteArray &bytes = _request.bytes;
    while (_sent < bytes.size()) {
        // Goes on from _sent, which lasts between calls: if 6000 of 10000 bytes went out, the next
        // call sends the 4000 from offset 6000. MSG_NOSIGNAL turns a write to a closed connection
        // into an error instead of a SIGPIPE.
        const ssize_t n = ::send(_socket->fd, bytes.constData() + _sent, size_t(bytes.size() - _sent), MSG_NOSIGNAL);
        if (n > 0) {
            _sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            _socket->writable.setEnabled(true);
            return;
        }
        // Saved because the calls made for a retry can overwrite errno.
        const int e = errno;
        if (retryOnNewConnection()) return;
        fail(errnoText(e));
        return;
    }
    // A connected socket is writable most of the time, so a notifier left on with nothing to send
    // would fire again and again.
    _socket->writable.setEnabled(false);
}

void Exchange::watchSocket(bool on) {
    if (_socket) _socket->readable.setEnabled(on && !_ended);
}

void Exchange::onReadable() {
    if (!_socket || _ended) return;
    if (!_head) {
        if (!readHead()) return;
        // A reader may have called watch() before the head came; then the socket stays watched for
        // the body.
        if (_watchLow == 0) watchSocket(false); // the body is read once a reader asks
        notify();
        return;
    }
    if (_spliceWatch) {
        if (spliceReady()) {
            // Each watch serves one notification; the reader sets a new one if it wants more.
            _spliceWatch = false;
            watchSocket(false);
            notify();
        }
        return;
    }
    if (_watchLow > 0) {
        if (pump(_watchLow, _watchMax) || _ended) {
            _watchLow = 0;
            watchSocket(false);
            notify();
        }
    } else {
        // Nobody is waiting: the bytes stay in the kernel's buffer, and once it is full TCP flow
        // control slows the server.
        watchSocket(false);
    }
}

// True when the head is in or the exchange has failed, false when there is nothing to do until the
// next event, which includes a retry just begun.
bool Exchange::readHead() {
    for (;;) {
        // A head already read (after an interim 1xx answer) is looked at before reading more.
        if (!_headBytes.isEmpty()) {
            HeadResult parsed = parseHead(_headBytes, kHeadScanBytes);
            if (parsed.failed()) {
                // Recognised by the parser's wording, so a change to that text must be made here
                // too. The limit shown is (69632 - 4096) / 1024 = 64 KiB.
                if (parsed.error.startsWith(QLatin1String("Response headers larger"))) {
                    _headerLimit = true;
                    fail(QStringLiteral("Response headers larger than %1 KiB").arg((kHeadScanBytes - 4096) / 1024));
                } else {
                    fail(parsed.error);
                }
                return true;
            }
            if (parsed.complete()) {
                const qsizetype length = parsed.head->length;
                // Interim answers such as 100 are dropped, and whatever followed them is parsed in
                // the next round. 101 counts as the final answer.
                if (parsed.head->status < 200 && parsed.head->status != 101) {
                    _headBytes.remove(0, length); // interim answer
                    continue;
                }
                _head = std::move(parsed.head);
                QByteArray rest = _headBytes.mid(length);
                _headBytes.clear();
                startBody(std::move(rest));
                return true;
            }
        }
        // With 300 bytes waiting it reads 300, with 50000 it reads 16384. With 0 it still asks for
        // 1, so that recv() can report the end of the connection.
        const qint64 chunk = std::clamp<qint64>(pendingBytes(_socket->fd), 1, kHeadRead);
        const qsizetype old = _headBytes.size();
        _headBytes.resize(old + chunk);
        const ssize_t n = ::recv(_socket->fd, _headBytes.data() + old, size_t(chunk), 0);
        _headBytes.resize(old + std::max<ssize_t>(n, 0));
        if (n > 0) {
            // From here on a failure is no longer retried.
            _answerStarted = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        const QString text = n == 0 ? QStringLiteral("Connection closed") : errnoText(errno);
        if (retryOnNewConnection()) return false;
        fail(text);
        return true;
    }
}

void Exchange::startBody(QByteArray rest) {
    const Head &head = *_head;
    const QByteArray connection = field(head, "connection");
    // HTTP/1.1 connections stay open unless "close" is given; HTTP/1.0 ones only with
    // "keep-alive".
    _keepAlive = head.minorVersion >= 1 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
    const QByteArray coding = field(head, "transfer-encoding");
    const QByteArray length = field(head, "content-length");
    // These answers have no body whatever their fields say: a reply to HEAD with Content-Length
    // 500 still gives a length of 0. Transfer-Encoding is looked at next, so it wins over
    // Content-Length when both are present.
    if (_request.method == "HEAD" || head.status == 204 || head.status == 304 || head.status < 200) {
        _framing = Framing::None;
        _framed = 0;
    } else if (!coding.isNull()) {
        // Chunked when it is the last coding; any other coding runs to the end of the connection.
        const qsizetype comma = coding.lastIndexOf(',');
        // Without a comma lastIndexOf() gives -1 and the whole value is used; "gzip, chunked"
        // gives "chunked".
        const QByteArray last = coding.mid(comma + 1).trimmed();
        _framing = last.compare("chunked", Qt::CaseInsensitive) == 0 ? Framing::Chunked : Framing::UntilClose;
    } else if (!length.isNull()) {
        const auto n = http_headers::parseContentLength(QString::fromLatin1(length));
        if (!n) {
            fail(QStringLiteral("Invalid Content-Length in the response"));
            return;
        }
        _framing = Framing::Length;
        // _framed keeps the full length for the reader, while _left counts down as bytes come off
        // the connection.
        _framed = *n;
        _left = *n;
    } else {
        _framing = Framing::UntilClose;
    }
    if (_framing == Framing::UntilClose) _keepAlive = false;

    switch (_framing) {
    case Framing::None:
        if (!rest.isEmpty()) _keepAlive = false;
        finish(std::nullopt, _keepAlive);
        return;
    case Framing::Length: {
        // With a length of 100, a rest of 40 leaves 60 to read. A rest of 130 gives 100 to the
        // body, ends it, and rules out keeping the connection.
        const qint64 take = std::min<qint64>(rest.size(), _left);
        if (rest.size() > take) _keepAlive = false; // bytes past the body: the connection is not trusted again
        if (take > 0) {
            rest.truncate(take);
            _readyBytes += take;
            _ready.push_back(std::move(rest));
            _left -= take;
        }
        // Also ends a body of length 0, for which no later read would come.
        if (_left == 0) finish(std::nullopt, _keepAlive);
        return;
    }
    case Framing::Chunked: {
        QByteArray out;
        const qsizetype used = _chunked.feed(rest, out);
        if (!out.isEmpty()) {
            _readyBytes += out.size();
            _ready.push_back(std::move(out));
        }
        // Payload decoded before an error is already in _ready and can still be taken. The
        // connection is kept only if the decoder used up all the bytes it was given.
        if (_chunked.failed()) fail(_chunked.error());
        else if (_chunked.finished()) finish(std::nullopt, _keepAlive && used == rest.size());
        return;
    }
    case Framing::UntilClose:
        if (!rest.isEmpty()) {
            _readyBytes += rest.size();
            _ready.push_back(std::move(rest));
        }
        return;
    }
}

// The connection ended (`error` 0) or broke inside the body: the end of a body that runs to the end
// of the connection, else a body cut short.
void Exchange::endedInBody(int error) {
    if (error == 0 && _framing == Framing::UntilClose) {
        finish(std::nullopt, false);
        return;
    }
    _cutShort = true;
    fail(error == 0 ? QStringLiteral("Connection closed while receiving data") : errnoText(error));
}

// True once `lowWater` bytes are ready or the exchange has ended, false when the socket ran dry
// first. It stops as soon as the mark is reached: with a mark of 1, blocks of 65536 and 200000
// bytes waiting, one block is read and the rest stays in the socket.
bool Exchange::pump(qint64 lowWater, qint64 maxBlock) {
    if (maxBlock <= 0) maxBlock = 64 * 1024;
    while (!_ended && _socket && _readyBytes < lowWater) {
        const qint64 pending = pendingBytes(_socket->fd);
        // At least 1, since only a recv() can tell an empty socket from one at its end.
        qint64 size = std::max<qint64>(pending, 1);
        if (_framing == Framing::Chunked) size = std::min(size, kChunkedRead);
        else size = std::min(size, maxBlock);
        // Never reads past the body, so surplus bytes stay in the socket, where the check before
        // finish() sees them.
        if (_framing == Framing::Length) size = std::min(size, _left);
        QByteArray block(size, Qt::Uninitialized);
        const ssize_t n = ::recv(_socket->fd, block.data(), size_t(size), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            endedInBody(n == 0 ? 0 : errno);
            break;
        }
        if (n < size) block.truncate(n);
        if (_framing == Framing::Chunked) {
            QByteArray out;
            const qsizetype used = _chunked.feed(block, out);
            if (!out.isEmpty()) {
                _readyBytes += out.size();
                _ready.push_back(std::move(out));
            }
            if (_chunked.failed()) {
                fail(_chunked.error());
            } else if (_chunked.finished()) {
                // Worked out before finish() moves the socket away. Bytes after the last chunk,
                // here or still in the socket, rule out keeping the connection.
                finish(std::nullopt, _keepAlive && used == block.size() && pendingBytes(_socket->fd) == 0);
            }
            continue;
        }
        _readyBytes += n;
        _ready.push_back(std::move(block));
        if (_framing == Framing::Length) {
            _left -= n;
            if (_left == 0) finish(std::nullopt, _keepAlive && pendingBytes(_socket->fd) == 0);
        }
    }
    return _readyBytes >= lowWater || _ended;
}

bool Exchange::ready(qint64 lowWater, qint64 maxBlock) {
    // Before the head there is no body to read, so only an ended exchange counts as ready.
    if (!_head) return _ended;
    return pump(lowWater, maxBlock);
}

void Exchange::watch(qint64 lowWater, qint64 maxBlock) {
    // At least 1, because 0 stands for nobody waiting. Only activity on the socket sets the watch
    // off, so ready() should be asked first about bytes already here.
    _watchLow = std::max<qint64>(1, lowWater);
    _watchMax = maxBlock;
    watchSocket(true);
}

bool Exchange::spliceReady() {
    if (_ended || !_ready.empty()) return true;
    if (!_socket) return true;
    if (pendingBytes(_socket->fd) > 0) return true;
    char c;
    // No pending bytes can mean silence or the end of the connection; a peek tells them apart
    // without taking anything.
    const ssize_t n = ::recv(_socket->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR); // the end, or a failure
}

void Exchange::spliceWatch() {
    _spliceWatch = true;
    watchSocket(true);
}

qint64 Exchange::spliceInto(int pipeIn, qint64 max) {
    max = std::max<qint64>(1, max);
    // Blocks read earlier go first to keep the body in order, and they are still delivered after
    // the exchange has ended.
    if (!_ready.empty()) {
        // Bytes read with the head: written into the pipe (a pipe takes at least 4 KiB at once).
        QByteArray &front = _ready.front();
        const ssize_t n = ::write(pipeIn, front.constData(), size_t(std::min<qint64>(max, front.size())));
        if (n <= 0) return 0;
        _readyBytes -= n;
        if (n == front.size()) _ready.pop_front();
        else front.remove(0, n);
        return n;
    }
    if (_ended || !_socket) return 0;
    // Keeps the splice inside a body of known length. Chunked bodies must not come this way, as
    // their framing would land in the pipe; canSplice() excludes them.
    const qint64 want = _framing == Framing::Length ? std::min(max, _left) : max;
    ssize_t n;
    do {
        n = ::splice(_socket->fd, nullptr, pipeIn, nullptr, size_t(want), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (_framing == Framing::Length) {
            _left -= n;
            if (_left == 0) finish(std::nullopt, _keepAlive && pendingBytes(_socket->fd) == 0);
        }
        return n;
    }
    // EAGAIN can mean an empty socket or a full pipe; either way 0 is returned and the body goes
    // on.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) endedInBody(n == 0 ? 0 : errno);
    return 0;
}

std::optional<QByteArray> Exchange::take(qint64 max) {
    if (_ready.empty()) return std::nullopt;
    max = std::max<qint64>(1, max);
    QByteArray &front = _ready.front();
    QByteArray block;
    // A block that fits is moved out without a copy. Of a 100000-byte block with `max` 65536, the
    // first 65536 are copied out and 34464 stay in front.
    if (front.size() <= max) {
        block = std::move(front);
        _ready.pop_front();
    } else {
        block = front.left(max);
        front.remove(0, max);
    }
    // _readyBytes always equals the summed sizes of the blocks in _ready, so each removal must
    // lower it.
    _readyBytes -= block.size();
    return block;
}

std::optional<QByteArray> Exchange::takeWhole(qint64 max) {
    // Reads only if nothing is ready, and stops after the first block that yields data. A front
    // block larger than `max` is left untouched.
    if (_ready.empty() && _head && !_ended && _socket && pendingBytes(_socket->fd) > 0) pump(1, max);
    if (_ready.empty() || _ready.front().size() > max) return std::nullopt;
    return take(max);
}

qint64 Exchange::readInto(char *into, qint64 capacity) {
    // Raised to 1, so `into` needs room for a byte even when `capacity` is 0. The copy may span
    // several blocks; 0 means nothing was ready, not that the body has ended.
    capacity = std::max<qint64>(1, capacity);
    qint64 copied = 0;
    while (copied < capacity && !_ready.empty()) {
        QByteArray &front = _ready.front();
        const qint64 n = std::min<qint64>(capacity - copied, front.size());
        std::memcpy(into + copied, front.constData(), size_t(n));
        copied += n;
        _readyBytes -= n;
        if (n == front.size()) _ready.pop_front();
        else front.remove(0, n);
    }
    return copied;
}

void Exchange::finish(std::optional<QString> failure, bool reusable) {
    // The first outcome stands; later calls change nothing. Blocks still in _ready stay there for
    // the reader.
    if (_ended) return;
    _ended = true;
    _failure = std::move(failure);
    _phase = Phase::Done;
    _watchLow = 0;
    _spliceWatch = false;
    auto pool = _pool.lock();
    if (pool) pool->withdraw(this);
    if (_socket) {
        // This exchange's handlers come off before the pool takes the socket, which may soon serve
        // another exchange.
        QObject::disconnect(&_socket->readable, nullptr, this, nullptr);
        QObject::disconnect(&_socket->writable, nullptr, this, nullptr);
        _socket->readable.setEnabled(false);
        _socket->writable.setEnabled(false);
        if (pool) pool->release(std::move(_socket), reusable && !_failure);
        else dispose(std::move(_socket));
    } else if (_holdsSlot && pool) {
        // Ended without a socket, for example after a failed lookup: the slot alone goes back.
        pool->lost(_key);
    }
    _holdsSlot = false;
    notify();
}

// `changed` runs from the event loop: it may destroy this exchange.
void Exchange::notify() {
    // Several events before the queued call runs are merged into one call, as when finish() and
    // onReadable() both notify.
    if (_notifyQueued || _aborted) return;
    _notifyQueued = true;
    QPointer<Exchange> self(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self]() {
            if (!self || self->_aborted) return;
            // Cleared before the callback, so that events it causes can queue another call.
            self->_notifyQueued = false;
            // Called through a copy, because the callback may destroy the exchange and _changed
            // with it while it is still running.
            const std::function<void()> changed = self->_changed;
            if (changed) changed();
        },
        Qt::QueuedConnection);
}

} // namespace zorbel::http1
