#pragma once

// One raw HTTP exchange over a real socket: the bytes go out as they are, and everything the server
// writes until it closes comes back.

#include <QByteArray>

#include <chrono>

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

} // namespace zorbel::test
