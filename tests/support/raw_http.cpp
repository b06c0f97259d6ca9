#include "support/raw_http.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "support/event_loop.h"

namespace zorbel::test {

RawReply rawExchange(quint16 port, const QByteArray &request, std::chrono::milliseconds limit) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    RawReply reply;
    bool failed = false;
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&failed](QAbstractSocket::SocketError) { failed = true; });
    waitUntil([&] { return failed || socket.state() == QAbstractSocket::ConnectedState; }, limit);
    if (socket.state() != QAbstractSocket::ConnectedState) return reply;
    socket.write(request);
    waitUntil([&] {
        reply.raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, limit);
    reply.raw += socket.readAll();
    reply.closed = socket.state() == QAbstractSocket::UnconnectedState;
    return reply;
}

} // namespace zorbel::test
