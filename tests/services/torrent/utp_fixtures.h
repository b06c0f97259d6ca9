/*
 * Lets a test play the remote side of a uTP connection by hand. A connect is started with
 * utpConnectInto, the peer takes the SYN with next(), and answers built by utpPacket go back
 * through send(). The outcome lands in a shared UtpOutcome that the test polls while the event
 * loop runs.
 */
#pragma once

// A scripted uTP peer on 127.0.0.1: it records every datagram it gets and sends what the test says.

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "core/async.h"
#include "services/torrent/utp.h"
#include "support/event_loop.h"

namespace zorbel::test {

// Neither reader checks bounds, so a test must check the datagram's size first.
inline quint16 rd16(const QByteArray &b, int at) { return qFromBigEndian<quint16>(b.constData() + at); }
inline quint32 rd32(const QByteArray &b, int at) { return qFromBigEndian<quint32>(b.constData() + at); }

// A uTP packet as a peer sends it.
inline QByteArray utpPacket(int type, quint16 connectionId, quint16 seq, quint16 ack, const QByteArray &payload = {}) {
    QByteArray p(20, '\0');
    // Type in the high four bits, version 1 in the low: type 2 gives 0x21.
    p[0] = char(type * 16 + 1);
    qToBigEndian<quint16>(connectionId, p.data() + 2);
    qToBigEndian<quint32>(123456, p.data() + 4);
    qToBigEndian<quint32>(0x100000, p.data() + 12);
    qToBigEndian<quint16>(seq, p.data() + 16);
    qToBigEndian<quint16>(ack, p.data() + 18);
    return p + payload;
}

class ScriptedUdpPeer {
public:
    ScriptedUdpPeer() {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this]() {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                // The latest sender is where send() goes, so a datagram must have arrived before
                // the first send().
                from = d.senderPort();
                received.push_back(d.data());
            }
        });
    }
    quint16 port() const { return socket.localPort(); }
    // The next datagram, or an empty array when none comes in time.
    QByteArray next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!waitUntil([this]() { return !received.empty(); }, limit)) return {};
        QByteArray d = received.front();
        received.pop_front();
        return d;
    }
    void send(const QByteArray &datagram) { socket.writeDatagram(datagram, QHostAddress::LocalHost, from); }

    QUdpSocket socket;
    quint16 from = 0;
    std::deque<QByteArray> received;
};

struct UtpOutcome {
    std::shared_ptr<UtpConnection> connection;
    QString error;
    bool done = false;
};

// Host and out are taken by value, so the coroutine keeps them alive while suspended; mux is a
// bare pointer and must outlive the connect.
inline QCoro::Task<void> utpConnectInto(UtpMultiplexer *mux, QString host, quint16 port, std::shared_ptr<UtpOutcome> out) {
    try {
        auto connecting = mux->connect(host, port);
        out->connection = co_await std::move(connecting);
    } catch (const ZorbelError &e) {
        out->error = e.message();
    }
    // Set last, so whoever sees done also finds the connection or the error.
    out->done = true;
}

} // namespace zorbel::test
