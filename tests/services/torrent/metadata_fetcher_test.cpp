// The metadata fetch against peers on 127.0.0.1: peers scripted here (TCP servers that speak the
// peer wire and ut_metadata as the test says), found through a tracker of the test HTTP server.

#include "services/torrent/metadata_fetcher.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "services/torrent/bencode.h"
#include "services/torrent/dht.h"
#include "services/torrent/peer.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// Our ut_metadata id as the scripted peers announce it.
constexpr int kTheirUtMetadata = 3;

// A bencoded info dictionary of exactly `size` bytes.
QByteArray infoOfSize(qint64 size) {
    for (qint64 fill = size - 40; fill > 0; --fill) {
        BValue info;
        info.set("name", "x");
        info.set("piece length", 16384);
        info.set("pieces", QByteArray(qsizetype(fill), 'p'));
        const QByteArray bytes = Bencode::encode(info);
        if (bytes.size() == size) return bytes;
    }
    return {};
}

QByteArray be32(quint32 v) {
    QByteArray out;
    for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xff);
    return out;
}

QByteArray compact(quint16 port) { return QByteArray::fromHex("7f000001") + char(port >> 8) + char(port & 0xff); }

// A BitTorrent client on 127.0.0.1 that has the info dictionary `info` and offers it with
// ut_metadata. With `serve`, it answers each request with its piece; `sizeOffered` is the
// metadata_size it states.
struct ScriptedPeer {
    ScriptedPeer(QByteArray hash, QByteArray infoBytes, bool serveRequests = true, bool holdExtension = false)
        : infoHash(std::move(hash)), info(std::move(infoBytes)), sizeOffered(info.size()), serve(serveRequests),
          holdExt(holdExtension) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                ++accepted;
                socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s]() { onBytes(s); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    void sendExtended(quint8 id, const QByteArray &payload) {
        socket->write(be32(quint32(payload.size() + 2)) + char(20) + char(id) + payload);
    }
    void sendExtHandshake() {
        BValue m;
        m.set("ut_metadata", kTheirUtMetadata);
        BValue d;
        d.set("m", m);
        d.set("metadata_size", sizeOffered);
        sendExtended(0, Bencode::encode(d));
        extSent = true;
    }
    // A data message for `piece` with `bytes` (by default the piece of `info`).
    void sendPiece(qint64 piece, std::optional<QByteArray> bytes = std::nullopt) {
        BValue d;
        d.set("msg_type", 1);
        d.set("piece", piece);
        d.set("total_size", info.size());
        const QByteArray data =
            bytes ? *bytes : info.mid(qsizetype(piece * MetadataFetcher::kPieceSize), qsizetype(MetadataFetcher::kPieceSize));
        sent << data.size();
        // Our client's ut_metadata id, from the extension handshake it sends.
        sendExtended(2, Bencode::encode(d) + data);
    }

    void onBytes(QTcpSocket *s) {
        in += s->readAll();
        if (!handshakeSeen) {
            if (in.size() < 68) return;
            EXPECT_EQ(in.mid(28, 20), infoHash);
            peerId = in.mid(48, 20);
            in.remove(0, 68);
            handshakeSeen = true;
            QByteArray reply = peerHandshake(infoHash, QByteArray("-XX0000-scriptedpeer", 20));
            s->write(reply);
            if (!holdExt) sendExtHandshake();
        }
        while (in.size() >= 4) {
            const quint32 n = (quint32(quint8(in[0])) << 24) | (quint32(quint8(in[1])) << 16) |
                              (quint32(quint8(in[2])) << 8) | quint8(in[3]);
            if (in.size() < 4 + qsizetype(n)) return;
            const QByteArray m = in.mid(4, n);
            in.remove(0, 4 + n);
            if (m.size() < 2 || m[0] != char(20)) continue;
            if (m[1] == char(0)) {
                ourExtSeen = true;
                continue;
            }
            if (m[1] != char(kTheirUtMetadata)) continue;
            const BValue request = Bencode::decode(m.mid(2));
            EXPECT_EQ(request.find("msg_type")->integer(), 0);
            const qint64 piece = request.find("piece")->integer();
            requests << piece;
            if (serve) sendPiece(piece);
        }
    }

    QTcpServer server;
    QTcpSocket *socket = nullptr;
    QByteArray infoHash, info;
    qint64 sizeOffered;
    bool serve, holdExt;
    int accepted = 0;
    QByteArray in, peerId;
    bool handshakeSeen = false, extSent = false, ourExtSeen = false;
    QList<qint64> requests;
    QList<qsizetype> sent;
};

// A tracker on the test HTTP server that gives the scripted peers' addresses.
struct FakeTracker {
    explicit FakeTracker(QList<quint16> ports) {
        server.route("/announce", [ports](const Request &) {
            QByteArray peers;
            for (quint16 p : ports) peers += compact(p);
            BValue reply;
            reply.set("interval", 1800);
            reply.set("peers", peers);
            return Response::text(200, Bencode::encode(reply));
        });
    }
    QStringList urls() const { return {server.url("/announce")}; }
    TestHttpServer server;
};

struct Fetch {
    Fetch(QByteArray infoHash, QStringList trackers) : fetcher(std::make_unique<MetadataFetcher>(infoHash, trackers)) {
        [](MetadataFetcher *f, std::shared_ptr<Fetch::State> s) -> QCoro::Task<void> {
            auto fetching = f->fetch();
            s->result = co_await std::move(fetching);
            s->done = true;
        }(fetcher.get(), state);
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        return waitUntil([this]() { return state->done; }, limit);
    }
    struct State {
        bool done = false;
        std::optional<QByteArray> result;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<MetadataFetcher> fetcher;
};

QByteArray sha1(const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha1); }

} // namespace

TEST(MetadataFetcher, PeerIds) {
    const QByteArray a = MetadataFetcher::genPeerId(), b = MetadataFetcher::genPeerId();
    ASSERT_EQ(a.size(), 20);
    ASSERT_EQ(b.size(), 20);
    EXPECT_EQ(a.left(8), "-QX0100-");
    EXPECT_EQ(b.left(8), a.left(8));
    EXPECT_NE(a.mid(8), b.mid(8));
    EXPECT_NE(MetadataFetcher(QByteArray(20, 'h'), {}).peerId(), MetadataFetcher(QByteArray(20, 'h'), {}).peerId());
}

// 40,000 bytes are 3 pieces (16384, 16384, 7232 bytes), all asked at once; the tracker is asked
// with left 0 and the fetch's own peer id.
TEST(MetadataFetcher, FetchesThePiecesOfOnePeer) {
    const QByteArray info = infoOfSize(40000);
    ASSERT_EQ(info.size(), 40000);
    ScriptedPeer peer(sha1(info), info, false);
    FakeTracker tracker({peer.port()});
    Fetch run(sha1(info), tracker.urls());
    ASSERT_TRUE(waitUntil([&]() { return peer.requests.size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(peer.requests, (QList<qint64>{0, 1, 2}));
    EXPECT_EQ(run.fetcher->metadataSize(), 40000);
    EXPECT_EQ(peer.peerId, run.fetcher->peerId());
    // A piece beyond the last one is ignored; then the three pieces.
    peer.sendPiece(5, QByteArray(100, 'z'));
    for (qint64 i = 0; i < 3; ++i) peer.sendPiece(i);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(peer.sent, (QList<qsizetype>{100, 16384, 16384, 7232}));
    ASSERT_TRUE(run.state->result);
    EXPECT_EQ(*run.state->result, info);
    EXPECT_TRUE(run.fetcher->isDone());
    EXPECT_EQ(run.fetcher->connectionCount(), 0);

    ASSERT_EQ(tracker.server.requests().size(), 1);
    const QString query = QString::fromLatin1(
        QByteArray::fromPercentEncoding(tracker.server.requests()[0].url.query(QUrl::FullyEncoded).toLatin1()));
    EXPECT_TRUE(query.contains("&left=0&")) << query.toStdString();
    EXPECT_TRUE(query.contains("peer_id=-QX0100-")) << query.toStdString();
}

// Both peers are asked for every piece; the first copy of piece 0 is kept, the second (wrong)
// one from the other peer is not taken.
TEST(MetadataFetcher, APieceFromTwoPeersIsTakenOnce) {
    const QByteArray info = infoOfSize(40000);
    ScriptedPeer a(sha1(info), info, false), b(sha1(info), info, false);
    FakeTracker tracker({a.port(), b.port()});
    Fetch run(sha1(info), tracker.urls());
    ASSERT_TRUE(waitUntil([&]() { return a.requests.size() == 3 && b.requests.size() == 3; }, std::chrono::seconds(10)));
    a.sendPiece(0);
    a.sendPiece(1);
    ASSERT_TRUE(waitUntil([&]() { return a.sent.size() == 2; }));
    spin(std::chrono::milliseconds(100));
    b.sendPiece(0, QByteArray(16384, 'w'));
    b.sendPiece(1, QByteArray(16384, 'w'));
    b.sendPiece(2);
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.state->result);
    EXPECT_EQ(*run.state->result, info);
}

// A dictionary whose SHA-1 is not the info hash is dropped; the next peer to become ready starts
// again, the first is not asked again.
TEST(MetadataFetcher, AWrongDictionaryIsDroppedAndTheFetchGoesOn) {
    const QByteArray info = infoOfSize(40000);
    QByteArray wrong = info;
    wrong[100] = 'q';
    ScriptedPeer bad(sha1(info), wrong), good(sha1(info), info, true, true);
    FakeTracker tracker({bad.port(), good.port()});
    Fetch run(sha1(info), tracker.urls());
    ASSERT_TRUE(waitUntil([&]() { return bad.sent.size() == 3 && good.ourExtSeen; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&]() { return run.fetcher->metadataSize() == 0; }));
    EXPECT_FALSE(run.state->done);
    good.sendExtHandshake();
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.state->result);
    EXPECT_EQ(*run.state->result, info);
    EXPECT_EQ(bad.requests.size(), 3);
    EXPECT_EQ(good.requests, (QList<qint64>{0, 1, 2}));
}

// A metadata_size of 0, below 0 or above the bound is as good as none: that peer is never asked.
TEST(MetadataFetcher, SizesOutOfBoundAreNotAsked) {
    const QByteArray info = infoOfSize(40000);
    for (const qint64 size : {MetadataFetcher::kMaxMetadataSize + 1, qint64(0), qint64(-5)}) {
        SCOPED_TRACE(size);
        ScriptedPeer odd(sha1(info), info), good(sha1(info), info, true, true);
        odd.sizeOffered = size;
        FakeTracker tracker({odd.port(), good.port()});
        Fetch run(sha1(info), tracker.urls());
        ASSERT_TRUE(waitUntil([&]() { return odd.ourExtSeen && good.ourExtSeen; }, std::chrono::seconds(10)));
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(run.fetcher->metadataSize(), 0);
        good.sendExtHandshake();
        ASSERT_TRUE(run.wait());
        EXPECT_TRUE(run.state->result);
        EXPECT_TRUE(odd.requests.isEmpty());
    }
}

// 40 addresses: never more than 12 connections, every address tried once; a closed connection
// makes room for the next address.
TEST(MetadataFetcher, AtMostTwelveConnections) {
    const QByteArray info = infoOfSize(1000);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    QList<quint16> ports;
    for (int i = 0; i < 40; ++i) {
        // Silent peers: they take the connection and never answer the handshake.
        peers.push_back(std::make_unique<ScriptedPeer>(sha1(info), info, false, true));
        ports << peers.back()->port();
    }
    for (auto &p : peers) QObject::disconnect(&p->server, &QTcpServer::newConnection, nullptr, nullptr);
    int accepted = 0;
    std::vector<QTcpSocket *> open;
    for (auto &p : peers) {
        QObject::connect(&p->server, &QTcpServer::newConnection, [&, server = &p->server, peer = p.get()]() {
            while (QTcpSocket *s = server->nextPendingConnection()) {
                ++accepted;
                ++peer->accepted;
                open.push_back(s);
            }
        });
    }
    FakeTracker tracker(ports);
    Fetch run(sha1(info), tracker.urls());
    ASSERT_TRUE(waitUntil([&]() { return accepted == 12 && run.fetcher->connectionCount() == 12; }, std::chrono::seconds(10)));
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(accepted, 12);
    for (int i = 0; i < 5; ++i) open[size_t(i)]->close();
    ASSERT_TRUE(waitUntil([&]() { return accepted == 17; }, std::chrono::seconds(10)));
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(accepted, 17);
    EXPECT_EQ(run.fetcher->connectionCount(), 12);
    const QStringList tried = run.fetcher->triedAddresses();
    EXPECT_EQ(tried.size(), 17);
    EXPECT_EQ(QSet<QString>(tried.begin(), tried.end()).size(), 17);
    for (auto &p : peers) EXPECT_LE(p->accepted, 1);
    // Ending the fetcher ends the fetch, with nothing.
    run.fetcher.reset();
    EXPECT_TRUE(run.state->done);
    EXPECT_FALSE(run.state->result);
}

TEST(MetadataFetcher, GivesUpAfterNinetySeconds) {
    test::VirtualTime time;
    FakeTracker tracker({});
    Fetch run(QByteArray(20, 'h'), tracker.urls());
    EXPECT_TRUE(run.wait(std::chrono::seconds(10)));
    EXPECT_FALSE(run.state->result);
    EXPECT_EQ(tracker.server.requests().size(), 1);
    Clock::reset();
}
