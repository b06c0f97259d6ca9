#pragma once

// One raw HTTP exchange over a real socket: the bytes go out as they are, and everything the server
// writes until it closes comes back.

#include <QByteArray>

#include <chrono>
#include <future>

namespace zorbel::test {

struct RawReply {
    QByteArray raw;
    bool closed = false; // the server closed the connection within the limit

    QByteArray statusLine() const { return raw.left(raw.indexOf("\r\n")); }
    QByteArray body() const { return raw.mid(raw.indexOf("\r\n\r\n") + 4); }
    // True when the head holds this exact header line.
    bool hasHeader(const QByteArray &line) const {
        return raw.left(raw.indexOf("\r\n\r\n")).contains("\r\n" + line + "\r\n");
    }
};

// The client runs on a thread of its own, as another program would, and writes its request as soon as
// it is connected; the event loop runs while it waits, so a server of this process is served meanwhile.
RawReply rawExchange(quint16 port, const QByteArray &request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// A client whose request comes late: it connects at once, on a thread of its own, and its request
// goes out only when the test says so, after whatever the test lets happen first (a flood of other
// connections, say). Then it reads until the server closes, as rawExchange does.
class LateClient {
public:
    explicit LateClient(quint16 port, std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~LateClient();
    LateClient(const LateClient &) = delete;
    LateClient &operator=(const LateClient &) = delete;

    // Waits (without running the event loop: the kernel takes a connection by itself) until the
    // connection is up; false when it failed.
    bool connected();
    // The request goes out now; the event loop runs until the reply is in.
    RawReply send(const QByteArray &request);

private:
    std::promise<QByteArray> _go;
    bool _sent = false;
    std::future<bool> _connected;
    std::future<RawReply> _reply;
    std::chrono::milliseconds _limit;
};

} // namespace zorbel::test
