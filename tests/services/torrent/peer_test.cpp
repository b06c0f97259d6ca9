#include "services/torrent/peer.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "utp_fixtures.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QByteArray kInfoHash = QByteArray("0123456789abcdefghij");
const QByteArray kOurId = QByteArray("-ZB0100-ourpeerid000");
const QByteArray kTheirId = QByteArray("-XX0000-theirpeerid0");

QByteArray msg(quint8 id, const QByteArray &payload = {}) {
    QByteArray m(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size() + 1), m.data());
    return m + char(id) + payload;
}
QByteArray be(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
}
QByteArray theirHandshake(bool extensions, const QByteArray &infoHash = kInfoHash) {
    QByteArray h = peerHandshake(infoHash, kTheirId);
    if (!extensions) h[25] = 0;
    return h;
}

struct ConnectOutcome {
    QString error;
    bool done = false;
};
QCoro::Task<void> connectInto(std::shared_ptr<Peer> peer, std::shared_ptr<ConnectOutcome> out) {
    try {
        auto connecting = peer->connect();
        co_await std::move(connecting);
    } catch (const ZorbelError &e) {
        out->error = e.message();
    }
    out->done = true;
}

// Records every callback of a peer.
struct Events {
    int unchoke = 0, choke = 0, have = 0, close = 0, ext = 0;
    std::vector<std::tuple<quint32, quint32, QByteArray>> blocks;
    std::vector<std::pair<qint64, QByteArray>> metadata;

    void attach(Peer &p) {
        p.onUnchoke = [this](Peer *) { ++unchoke; };
        p.onChoke = [this](Peer *) { ++choke; };
        p.onHave = [this](Peer *) { ++have; };
        p.onClose = [this](Peer *) { ++close; };
        p.onExtHandshake = [this](Peer *) { ++ext; };
        p.onBlock = [this](Peer *, quint32 i, quint32 o, const QByteArray &b) { blocks.emplace_back(i, o, b); };
        p.onMetadataPiece = [this](Peer *, qint64 n, const QByteArray &b) { metadata.emplace_back(n, b); };
    }
};

class PeerWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }
    void TearDown() override { Clock::reset(); }

    // Connects a peer to the scripted TCP peer and reads our handshake there.
    void connectTcp(int pieceCount = 16) {
        peer = Peer::create(QStringLiteral("127.0.0.1"), server.serverPort(), kInfoHash, kOurId, pieceCount);
        events.attach(*peer);
        auto out = std::make_shared<ConnectOutcome>();
        connectInto(peer, out);
        ASSERT_TRUE(waitUntil([&]() { return out->done && server.hasPendingConnections(); }));
        ASSERT_EQ(out->error, QString());
        remote.reset(server.nextPendingConnection());
        EXPECT_EQ(read(68), peerHandshake(kInfoHash, kOurId));
    }
    QByteArray read(qsizetype n) {
        waitUntil([&]() { return remote->bytesAvailable() >= n || remote->state() != QAbstractSocket::ConnectedState; },
                  std::chrono::seconds(5));
        return remote->read(n);
    }
    void write(const QByteArray &bytes) {
        remote->write(bytes);
        remote->flush();
    }

    QTcpServer server;
    std::shared_ptr<Peer> peer;
    std::unique_ptr<QTcpSocket> remote;
    Events events;
};

} // namespace

TEST_F(PeerWire, HandshakeInterestedAndExtensionHandshakeOnlyWithTheBit) {
    // Our handshake: 19, the protocol text, the extension bit in reserved byte 5, hash, id.
    const QByteArray ours = peerHandshake(kInfoHash, kOurId);
    EXPECT_EQ(ours.size(), 68);
    EXPECT_EQ(ours.left(20), QByteArray("\x13" "BitTorrent protocol"));
    EXPECT_EQ(ours.mid(20, 8), QByteArray("\0\0\0\0\0\x10\0\0", 8));
    EXPECT_EQ(ours.mid(28, 20), kInfoHash);
    EXPECT_EQ(ours.mid(48, 20), kOurId);

    for (bool bit : {true, false}) {
        SCOPED_TRACE(bit);
        events = {};
        connectTcp();
        write(theirHandshake(bit));
        EXPECT_EQ(read(5), QByteArray("\0\0\0\x01\x02", 5));
        ASSERT_TRUE(waitUntil([&]() { return peer->handshakeDone(); }));
        EXPECT_EQ(peer->supportsExtensions(), bit);
        // What follows is the extension handshake with the bit, the next request without it.
        peer->sendRequest(3, 16384, 16384);
        EXPECT_EQ(peer->inflight(), 1);
        if (bit) {
            EXPECT_EQ(read(30), QByteArray("\0\0\0\x1a\x14\x00" "d1:md11:ut_metadatai2eee", 30));
        }
        EXPECT_EQ(read(17), be(13) + char(6) + be(3) + be(16384) + be(16384));
        EXPECT_FALSE(peer->isUtp());
        peer->close();
        EXPECT_EQ(events.close, 1);
        peer->close();
        EXPECT_EQ(events.close, 1);
    }
}

TEST_F(PeerWire, HandshakeSplitOverReadsAndOneSharingAReadWithABitfield) {
    connectTcp(7);
    const QByteArray h = theirHandshake(false);
    write(h.left(20));
    spin(std::chrono::milliseconds(20));
    write(h.mid(20, 20));
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(peer->handshakeDone());
    write(h.mid(40));
    ASSERT_TRUE(waitUntil([&]() { return peer->handshakeDone(); }));
    EXPECT_EQ(read(5), QByteArray("\0\0\0\x01\x02", 5));

    // A second peer gets its handshake and a bitfield in one write: 0xFF over 7 pieces.
    remote.reset();
    events = {};
    connectTcp(7);
    write(theirHandshake(false) + msg(5, "\xff"));
    ASSERT_TRUE(waitUntil([&]() { return events.have == 1; }));
    EXPECT_TRUE(peer->handshakeDone());
    EXPECT_EQ(peer->hasPiece(), std::vector<bool>(7, true));
}

TEST_F(PeerWire, ShortPieceIgnoredThenABlock) {
    connectTcp();
    write(theirHandshake(false));
    ASSERT_EQ(read(5).size(), 5);
    peer->sendRequest(1, 0, 5);
    // A 7-byte piece payload, then a have as a marker that it was read.
    write(msg(7, "1234567") + msg(4, be(2)));
    ASSERT_TRUE(waitUntil([&]() { return events.have == 1; }));
    EXPECT_TRUE(events.blocks.empty());
    EXPECT_EQ(peer->inflight(), 1);
    write(msg(7, be(1) + be(0) + "block"));
    ASSERT_TRUE(waitUntil([&]() { return events.blocks.size() == 1; }));
    EXPECT_EQ(events.blocks[0], std::make_tuple(1u, 0u, QByteArray("block")));
    EXPECT_EQ(peer->inflight(), 0);
    EXPECT_FALSE(peer->isClosed());
}

TEST_F(PeerWire, LengthAboveTheBoundClosesWithoutReadingOn) {
    connectTcp();
    write(theirHandshake(false) + be(0x80000000u));
    ASSERT_TRUE(waitUntil([&]() { return events.close == 1; }));
    EXPECT_TRUE(peer->isClosed());
    ASSERT_TRUE(waitUntil([&]() { return remote->state() != QAbstractSocket::ConnectedState; }));
}

TEST_F(PeerWire, EndOfTheStreamCloses) {
    connectTcp();
    remote->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&]() { return events.close == 1; }));
}

TEST(PeerMessages, HandledFromTheReceivePath) {
    auto p = Peer::create("10.0.0.5", 6881, kInfoHash, kOurId, 10);
    Events ev;
    ev.attach(*p);
    EXPECT_EQ(p->address(), QStringLiteral("10.0.0.5:6881"));
    p->receive(theirHandshake(true));
    ASSERT_TRUE(p->handshakeDone());

    p->receive(msg(1));
    p->receive(msg(1));
    EXPECT_EQ(ev.unchoke, 1) << "an unchoke while not choking does nothing";
    p->sendRequest(0, 0, 16384);
    p->receive(msg(0));
    p->receive(msg(0));
    EXPECT_EQ(ev.choke, 1);
    EXPECT_EQ(p->inflight(), 0);

    p->receive(msg(4, be(4294967295u)));
    p->receive(msg(4, be(9)));
    p->receive(msg(4, "\x01"));
    EXPECT_EQ(ev.have, 3);
    std::vector<bool> expected(10, false);
    expected[9] = true;
    EXPECT_EQ(p->hasPiece(), expected);
    // Bits never clear a flag; spare bits are ignored.
    p->receive(msg(5, QByteArray("\x80\x00\xff\xff", 4)));
    expected[0] = true;
    EXPECT_EQ(p->hasPiece(), expected);

    // Keep-alives, ignored ids, a message split over chunks.
    const QByteArray block = msg(7, be(2) + be(16) + QByteArray(100, 'x'));
    p->receive(be(0) + msg(2) + msg(6, be(0) + be(0) + be(1)) + msg(9, "\x1a\xe1") + block.left(50));
    EXPECT_TRUE(ev.blocks.empty());
    p->receive(block.mid(50));
    ASSERT_EQ(ev.blocks.size(), 1u);
    EXPECT_EQ(std::get<2>(ev.blocks[0]), QByteArray(100, 'x'));

    // Extension handshake: ids and size read, bad data ignored, the callback called every time.
    p->receive(msg(20, QByteArray(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei31235ee"));
    EXPECT_EQ(p->utMetadataId(), 3);
    EXPECT_EQ(p->metadataSize(), 31235);
    p->receive(msg(20, QByteArray(1, '\0') + "d1:mi5e"));
    p->receive(msg(20, QByteArray(1, '\0') + "garbage"));
    EXPECT_EQ(ev.ext, 3);
    EXPECT_EQ(p->utMetadataId(), 3);

    // A metadata piece under our id 2: the bytes behind the dictionary; requests and rejects ignored.
    p->receive(msg(20, "\x02" "d8:msg_typei1e5:piecei1e10:total_sizei20000ee" "PIECEDATA"));
    p->receive(msg(20, "\x02" "d8:msg_typei0e5:piecei1ee"));
    p->receive(msg(20, "\x02" "d8:msg_typei2e5:piecei1ee"));
    p->receive(msg(20, "\x05" "d8:msg_typei1e5:piecei1ee"));
    p->receive(msg(20, "\x02" "d8:msg_typei1e5:piecei0e"));
    p->receive(msg(20, "\x02"));
    ASSERT_EQ(ev.metadata.size(), 2u);
    EXPECT_EQ(ev.metadata[0], std::make_pair(qint64(1), QByteArray("PIECEDATA")));
    EXPECT_EQ(ev.metadata[1], std::make_pair(qint64(0), QByteArray()));
    EXPECT_FALSE(p->isClosed());
    EXPECT_EQ(ev.close, 0);
}

// A block asked again after its cancel: the answer that comes is the new request's (not a late
// answer), so it leaves nothing in flight. Bytes of a block still arriving are noted with their time.
TEST(PeerMessages, ABlockAskedAgainAfterItsCancelIsAnAnswerAndPartsOfABlockAreNoted) {
    VirtualTime time(VirtualTime::Manual);
    auto p = Peer::create("10.0.0.5", 6881, kInfoHash, kOurId, 10);
    std::vector<bool> late;
    p->onBlock = [&late](Peer *peer, quint32, quint32, const QByteArray &) { late.push_back(peer->lateAnswer()); };
    p->receive(theirHandshake(false) + msg(1));
    p->sendRequest(2, 0, 100);
    p->sendCancel(2, 0, 100);
    EXPECT_EQ(p->inflight(), 0);
    p->sendRequest(2, 0, 100);
    EXPECT_EQ(p->inflight(), 1);
    EXPECT_EQ(p->pieceBytesAt(), -1);
    const QByteArray block = msg(7, be(2) + be(0) + QByteArray(100, 'x'));
    const qint64 start = Clock::monotonicMs();
    Clock::advance(std::chrono::seconds(3));
    p->receive(block.left(4));
    EXPECT_EQ(p->pieceBytesAt(), -1) << "no message id yet";
    p->receive(block.mid(4, 30));
    EXPECT_EQ(p->pieceBytesAt(), start + 3000);
    Clock::advance(std::chrono::seconds(2));
    p->receive(block.mid(34));
    EXPECT_EQ(p->pieceBytesAt(), start + 5000);
    EXPECT_EQ(late, std::vector<bool>{false});
    EXPECT_EQ(p->inflight(), 0);
    // Other messages are not block bytes.
    Clock::advance(std::chrono::seconds(2));
    p->receive(msg(4, be(1)) + msg(4, be(3)).left(6));
    EXPECT_EQ(p->pieceBytesAt(), start + 5000);
}

TEST(PeerMessages, BadHandshakesAndTheLengthBound) {
    struct Case {
        const char *what;
        QByteArray bytes;
        bool closes;
    };
    QByteArray notNineteen = theirHandshake(false);
    notNineteen[0] = 18;
    const quint32 bound = Peer::create("h", 1, kInfoHash, kOurId, 16)->messageBound();
    EXPECT_GE(bound, 1u << 20);
    const Case cases[] = {
        {"first byte", notNineteen, true},
        {"info hash", theirHandshake(false, QByteArray(20, 'z')), true},
        {"67 bytes wait", theirHandshake(false).left(67), false},
        {"at the bound waits", theirHandshake(false) + be(bound) + char(20), false},
        {"above the bound", theirHandshake(false) + be(bound + 1), true},
        {"2^31", theirHandshake(false) + be(0x80000000u), true},
    };
    for (const Case &c : cases) {
        auto p = Peer::create("h", 1, kInfoHash, kOurId, 16);
        Events ev;
        ev.attach(*p);
        p->receive(c.bytes);
        EXPECT_EQ(p->isClosed(), c.closes) << c.what;
        EXPECT_EQ(ev.close, c.closes ? 1 : 0) << c.what;
    }
    // A torrent with a bitfield longer than 1 MiB still gets its bitfield.
    auto big = Peer::create("h", 1, kInfoHash, kOurId, 9'000'000);
    EXPECT_EQ(big->messageBound(), 1u + 1'125'000u);
    big->receive(theirHandshake(false) + msg(5, QByteArray(1'125'000, '\x01')));
    EXPECT_TRUE(big->hasPiece()[7]);
    EXPECT_FALSE(big->isClosed());
}

TEST_F(PeerWire, ClosedWhileConnecting) {
    peer = Peer::create(QStringLiteral("127.0.0.1"), server.serverPort(), kInfoHash, kOurId, 4);
    events.attach(*peer);
    auto out = std::make_shared<ConnectOutcome>();
    connectInto(peer, out);
    peer->close();
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    EXPECT_EQ(out->error, QStringLiteral("peer closed during connect"));
    EXPECT_EQ(events.close, 1);
}

TEST_F(PeerWire, TcpConnectGivesUpAfterItsLimit) {
    // A listener whose accept queue is full drops further SYNs, so a connect to it hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const quint16 port = ntohs(a.sin_port);
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    spin(std::chrono::milliseconds(100));

    test::VirtualTime time;
    const qint64 began = Clock::monotonicMs();
    peer = Peer::create(QStringLiteral("127.0.0.1"), port, kInfoHash, kOurId, 4);
    auto out = std::make_shared<ConnectOutcome>();
    connectInto(peer, out);
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    EXPECT_EQ(out->error, QStringLiteral("Connection timed out"));
    // Qt's timers of this length may fire up to 5 % early; one real millisecond is 50 here.
    EXPECT_GE(Clock::monotonicMs() - began, Peer::kTcpConnectLimit.count() * 95 / 100 - 100);
    ::close(fd);
}

class PeerRace : public PeerWire {
protected:
    // The next datagram of this type for this connection id; others are skipped.
    QByteArray nextOf(int type, quint16 connectionId, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        for (int i = 0; i < 8; ++i) {
            const QByteArray d = udp.next(limit);
            if (d.isEmpty()) break;
            if (d.size() >= 20 && quint8(d[0]) == type * 16 + 1 && rd16(d, 2) == connectionId) return d;
        }
        return {};
    }

    UtpMultiplexer mux;
    ScriptedUdpPeer udp;
};

TEST_F(PeerRace, TcpFailsAndUtpWinsLater) {
    ASSERT_TRUE(mux.start());
    // No TCP listener on the UDP peer's port: the TCP attempt is refused at once.
    peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
    events.attach(*peer);
    auto out = std::make_shared<ConnectOutcome>();
    connectInto(peer, out);
    const QByteArray syn = udp.next();
    ASSERT_EQ(syn.size(), 20);
    spin(std::chrono::milliseconds(100));
    EXPECT_FALSE(out->done);
    udp.send(utpPacket(2, rd16(syn, 2), 50, 1));
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    EXPECT_EQ(out->error, QString());
    EXPECT_TRUE(peer->isUtp());
    // Our handshake, then interested after theirs, all over uTP.
    const QByteArray data = udp.next();
    EXPECT_EQ(data.mid(20), peerHandshake(kInfoHash, kOurId));
    udp.send(utpPacket(0, rd16(syn, 2), 50, 2, theirHandshake(false)));
    QByteArray interested;
    for (int i = 0; i < 3 && interested.isEmpty(); ++i) {
        const QByteArray d = udp.next();
        if (d.size() > 20 && quint8(d[0]) == 0x01) interested = d.mid(20);
    }
    EXPECT_EQ(interested, QByteArray("\0\0\0\x01\x02", 5));
    EXPECT_TRUE(peer->handshakeDone());
}

TEST_F(PeerRace, BothFailWithTheLaterFailure) {
    ASSERT_TRUE(mux.start());
    test::VirtualTime time;
    peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
    auto out = std::make_shared<ConnectOutcome>();
    connectInto(peer, out);
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    // TCP is refused at once; the uTP failure comes seconds later and is the one reported ("closed"
    // after its resends, or the time-out when a loaded machine skipped resend checks).
    EXPECT_TRUE(out->error.startsWith(QStringLiteral("utp: "))) << out->error.toStdString();
}

// A TCP listener whose accept queue is full, on the scripted uTP peer's port number: a TCP connect to
// it hangs until the queue is emptied (then it completes at its SYN's next resend).
struct HangingTcp {
    int fd = -1;
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    bool open(ScriptedUdpPeer &udp) {
        for (int i = 0; i < 20 && fd < 0; ++i) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            udp.socket.close();
            if (!udp.socket.bind(QHostAddress::LocalHost, ntohs(a.sin_port))) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) return false;
        for (int i = 0; i < 3; ++i) {
            fillers.push_back(std::make_unique<QTcpSocket>());
            fillers.back()->connectToHost(QHostAddress::LocalHost, udp.port());
        }
        spin(std::chrono::milliseconds(100));
        return true;
    }
    // Empties the queue; what comes in later is accepted into `accepted`.
    void release() {
        fillers.clear();
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
    }
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    void acceptAll() {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
            accepted.push_back(std::make_unique<QTcpSocket>());
            accepted.back()->setSocketDescriptor(c);
        }
    }
    ~HangingTcp() {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(PeerRace, ATcpConnectionThatOpensAtOnceIsTheOnlyOne) {
    ASSERT_TRUE(mux.start());
    QTcpServer tcp;
    for (int i = 0; i < 20 && !tcp.listen(QHostAddress::LocalHost, udp.port()); ++i) {
        udp.socket.close();
        ASSERT_TRUE(udp.socket.bind(QHostAddress::LocalHost, 0));
    }
    ASSERT_TRUE(tcp.isListening());
    peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
    auto out = std::make_shared<ConnectOutcome>();
    connectInto(peer, out);
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    EXPECT_EQ(out->error, QString());
    EXPECT_FALSE(peer->isUtp());
    // A peer that sees two connections from one address may turn both away: no uTP attempt.
    EXPECT_TRUE(udp.next(Peer::kUtpHeadStart + std::chrono::milliseconds(300)).isEmpty());
}

// TCP is slow, so uTP starts after its head start; TCP still opens first. The late uTP connection
// is held until the winner has carried the peer's handshake (then it is closed), or takes over when
// the peer drops the winner before its handshake.
TEST_F(PeerRace, ALateUtpSuccessIsHeldUntilTheWinnerCarriesTheHandshake) {
    ASSERT_TRUE(mux.start());
    for (const bool winnerDropped : {false, true}) {
        SCOPED_TRACE(winnerDropped);
        HangingTcp tcp;
        ASSERT_TRUE(tcp.open(udp));
        udp.received.clear();
        events = Events();
        peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
        events.attach(*peer);
        auto out = std::make_shared<ConnectOutcome>();
        connectInto(peer, out);
        const QByteArray syn = udp.next();
        ASSERT_EQ(syn.size(), 20);
        // The queue empties: TCP opens and wins; then the uTP SYN is answered.
        tcp.release();
        ASSERT_TRUE(waitUntil([&]() {
            tcp.acceptAll();
            return out->done && !tcp.accepted.empty();
        }));
        ASSERT_EQ(out->error, QString());
        EXPECT_FALSE(peer->isUtp());
        udp.send(utpPacket(2, rd16(syn, 2), 80, 1));
        EXPECT_TRUE(nextOf(1, rd16(syn, 2) + 1, std::chrono::milliseconds(200)).isEmpty()) << "held, not closed";
        QTcpSocket &winner = *tcp.accepted.front();
        if (!winnerDropped) {
            winner.write(theirHandshake(false));
            EXPECT_FALSE(nextOf(1, rd16(syn, 2) + 1).isEmpty()) << "closed once the winner carried the handshake";
            EXPECT_TRUE(peer->handshakeDone());
            EXPECT_FALSE(peer->isUtp());
        } else {
            winner.abort();
            EXPECT_EQ(nextOf(0, rd16(syn, 2) + 1).mid(20), peerHandshake(kInfoHash, kOurId));
            udp.send(utpPacket(0, rd16(syn, 2), 80, 2, theirHandshake(false)));
            ASSERT_TRUE(waitUntil([&]() { return peer->handshakeDone() || peer->isClosed(); }));
            EXPECT_TRUE(peer->handshakeDone());
            EXPECT_TRUE(peer->isUtp());
        }
        EXPECT_FALSE(peer->isClosed());
        EXPECT_EQ(events.close, 0);
        peer->close();
        peer.reset();
        spin(std::chrono::milliseconds(50));
    }
}

// The uTP attempt wins (the TCP listener's accept queue is full, so the TCP connect hangs), then
// the peer ends that connection before its handshake: the peer falls back to TCP, which carries it.
TEST_F(PeerRace, UtpWinnerDroppedBeforeTheHandshakeFallsBackToTcp) {
    ASSERT_TRUE(mux.start());
    for (const int type : {1 /* FIN */, 3 /* RESET */}) {
        SCOPED_TRACE(type);
        // A TCP listener and the scripted uTP peer on one port number; a connect to it hangs.
        HangingTcp tcp;
        ASSERT_TRUE(tcp.open(udp));
        udp.received.clear();

        events = Events();
        peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
        events.attach(*peer);
        auto out = std::make_shared<ConnectOutcome>();
        connectInto(peer, out);
        const QByteArray syn = udp.next();
        ASSERT_EQ(syn.size(), 20);
        udp.send(utpPacket(2, rd16(syn, 2), 50, 1));
        ASSERT_TRUE(waitUntil([&]() { return out->done; }));
        ASSERT_EQ(out->error, QString());
        ASSERT_TRUE(peer->isUtp());
        EXPECT_EQ(nextOf(0, rd16(syn, 2) + 1).mid(20), peerHandshake(kInfoHash, kOurId));

        // The queue is emptied, then the peer drops the uTP connection.
        tcp.release();
        udp.send(utpPacket(type, rd16(syn, 2), 50, 2));

        QTcpSocket *carrier = nullptr;
        ASSERT_TRUE(waitUntil([&]() {
            tcp.acceptAll();
            for (auto &s : tcp.accepted)
                if (s->bytesAvailable() >= 68) carrier = s.get();
            return carrier != nullptr;
        }));
        EXPECT_EQ(carrier->read(68), peerHandshake(kInfoHash, kOurId));
        carrier->write(theirHandshake(false));
        ASSERT_TRUE(waitUntil([&]() { return peer->handshakeDone() || peer->isClosed(); }));
        EXPECT_TRUE(peer->handshakeDone());
        EXPECT_FALSE(peer->isUtp());
        EXPECT_FALSE(peer->isClosed());
        EXPECT_EQ(events.close, 0);
        peer->close();
        peer.reset();
        // The race's own TCP attempt waited in the full queue; unless it became the carrier, its
        // connection comes in at the next SYN and the attempt ends as the loser. Taken in before
        // the listener goes, so no attempt is left waiting when the test ends.
        waitUntil([&]() {
            tcp.acceptAll();
            return tcp.accepted.size() >= 2;
        }, std::chrono::seconds(4));
        spin(std::chrono::milliseconds(50));
    }
}

// The mirror case: TCP wins at once and the peer drops it before its handshake: a uTP connection is
// made then; a second loss before the handshake closes the peer.
TEST_F(PeerRace, TcpWinnerDroppedBeforeTheHandshakeFallsBackToUtp) {
    ASSERT_TRUE(mux.start());
    QTcpServer tcp;
    for (int i = 0; i < 20 && !tcp.listen(QHostAddress::LocalHost, udp.port()); ++i) {
        udp.socket.close();
        ASSERT_TRUE(udp.socket.bind(QHostAddress::LocalHost, 0));
    }
    ASSERT_TRUE(tcp.isListening());
    for (const bool secondLoss : {false, true}) {
        SCOPED_TRACE(secondLoss);
        udp.received.clear();
        events = Events();
        peer = Peer::create(QStringLiteral("127.0.0.1"), udp.port(), kInfoHash, kOurId, 4, &mux);
        events.attach(*peer);
        auto out = std::make_shared<ConnectOutcome>();
        connectInto(peer, out);
        ASSERT_TRUE(waitUntil([&]() { return out->done && tcp.hasPendingConnections(); }));
        ASSERT_EQ(out->error, QString());
        ASSERT_FALSE(peer->isUtp());
        std::unique_ptr<QTcpSocket> dropped(tcp.nextPendingConnection());
        dropped->abort();

        QByteArray syn;
        for (int i = 0; i < 4 && syn.isEmpty(); ++i) {
            const QByteArray d = udp.next();
            if (d.size() >= 20 && quint8(d[0]) == 0x41) syn = d;
        }
        ASSERT_EQ(syn.size(), 20);
        udp.send(utpPacket(2, rd16(syn, 2), 50, 1));
        EXPECT_EQ(nextOf(0, rd16(syn, 2) + 1).mid(20), peerHandshake(kInfoHash, kOurId));
        if (secondLoss) {
            udp.send(utpPacket(1, rd16(syn, 2), 50, 2));
            ASSERT_TRUE(waitUntil([&]() { return peer->isClosed(); }));
            EXPECT_FALSE(peer->handshakeDone());
            EXPECT_EQ(events.close, 1);
        } else {
            udp.send(utpPacket(0, rd16(syn, 2), 50, 2, theirHandshake(false)));
            ASSERT_TRUE(waitUntil([&]() { return peer->handshakeDone() || peer->isClosed(); }));
            EXPECT_TRUE(peer->handshakeDone());
            EXPECT_TRUE(peer->isUtp());
            EXPECT_EQ(events.close, 0);
            peer->close();
        }
        peer.reset();
    }
}
