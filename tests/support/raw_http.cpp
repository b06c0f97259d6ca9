#include "support/raw_http.h"

#include "support/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

namespace zorbel::test {

namespace {

// The client as another program runs it: blocking calls on a thread of its own, the request
// written the moment the connection is up, then everything read until the server closes. `sent`
// is kept once the request is out (or the connection failed).
// A blocking connection to 127.0.0.1:port, or -1.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the request on a connected socket, keeps `sent`, reads until the server closes or the
// limit passes, and closes the socket.
RawReply sendAndRead(int fd, const QByteArray &request, std::chrono::milliseconds limit, std::promise<void> &sent) {
    RawReply reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&deadline] {
        return int(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    for (qsizetype written = 0; written < request.size();) {
        const ssize_t n = ::send(fd, request.constData() + written, size_t(request.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the server closed early; what it said is still read below
        written += n;
    }
    sent.set_value();
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break; // the limit passed with the connection still open
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reply.closed = true; // an orderly close, or a reset
            break;
        }
        reply.raw.append(buffer, n);
    }
    ::close(fd);
    return reply;
}

RawReply blockingExchange(quint16 port, QByteArray request, std::chrono::milliseconds limit, std::promise<void> sent) {
    const int fd = connectTo(port);
    if (fd < 0) {
        sent.set_value();
        return {};
    }
    return sendAndRead(fd, request, limit, sent);
}

} // namespace

RawReply rawExchange(quint16 port, const QByteArray &request, std::chrono::milliseconds limit) {
    std::promise<void> sent;
    std::future<void> out = sent.get_future();
    auto reply = std::async(std::launch::async, blockingExchange, port, request, limit, std::move(sent));
    // The kernel takes the connection and the request in without the server's event loop. Only once
    // the request is out does the loop run, so a server of this process never sees the connection
    // before its request, however late the machine lets the client's thread run. (A request larger
    // than the socket buffers waits for the server to read: after a while the loop runs anyway.)
    out.wait_for(std::min(limit, std::chrono::milliseconds(2000)));
    // The event loop runs meanwhile, so a server of this process is served.
    waitUntil([&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit + std::chrono::seconds(5));
    return reply.get();
}

LateClient::LateClient(quint16 port, std::chrono::milliseconds limit) : _limit(limit) {
    auto connected = std::make_shared<std::promise<bool>>();
    _connected = connected->get_future();
    _reply = std::async(std::launch::async, [port, limit, connected, go = _go.get_future()]() mutable {
        const int fd = connectTo(port);
        connected->set_value(fd >= 0);
        const QByteArray request = go.get();
        if (fd < 0) return RawReply{};
        if (request.isEmpty()) { // let go unused
            ::close(fd);
            return RawReply{};
        }
        std::promise<void> sent;
        return sendAndRead(fd, request, limit, sent);
    });
}

LateClient::~LateClient() {
    if (!_sent) _go.set_value(QByteArray());
}

bool LateClient::connected() { return _connected.get(); }

RawReply LateClient::send(const QByteArray &request) {
    _sent = true;
    _go.set_value(request);
    waitUntil([this] { return _reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              _limit + std::chrono::seconds(5));
    return _reply.get();
}

} // namespace zorbel::test
