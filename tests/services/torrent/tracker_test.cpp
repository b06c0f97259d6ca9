/*
 * Checks the BitTorrent tracker client over HTTP and UDP, from the exact bytes it sends to the
 * peers or refusal it makes of a reply. Most tests start a scripted server on the loopback
 * address, run an announce to its end and compare the result, then look at the requests the server
 * recorded. Replies are built from small byte helpers, so a malformed one differs from a good one
 * by just the part under test. TrackerTestAccess is used where the URL, the escaping or the
 * default port is checked directly. The last test talks to a real opentracker process instead.
 */
#include "services/torrent/tracker.h"
#include "services/torrent/tracker_test_access.h"

#include "core/clock.h"
#include "services/torrent/bencode.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace zorbel;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

const QByteArray kHash = QByteArray::fromHex("0123456789abcdeffedcba9876543210a5c3e1ff");
// The literal is split after \xff because the a to f that follow would otherwise be read as more
// hex digits of that escape. 8 + 5 + 7 bytes make the 20 a peer id needs.
const QByteArray kPeerId("-ZB0100-\x01\x02\x03\xfe\xff" "abcdefg", 20);
// Each byte is escaped in lower-case hex, even letters and digits: the Z of the peer id below
// becomes %5a.
const QString kEscapedHash = "%01%23%45%67%89%ab%cd%ef%fe%dc%ba%98%76%54%32%10%a5%c3%e1%ff";
const QString kEscapedId = "%2d%5a%42%30%31%30%30%2d%01%02%03%fe%ff%61%62%63%64%65%66%67";

// Runs the announce coroutine to its end and gives the peers as "host:port" strings; failures show
// up as an empty list.
QStringList announce(const QString &url, qint64 left = 1000) {
    return runSync(Tracker::announce(kHash, left, kPeerId, url));
}

QByteArray bencoded(BValue v) { return Bencode::encode(v); }

BValue dict(std::initializer_list<std::pair<const char *, BValue>> entries) {
    BValue d;
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

// Packs each peer into 6 bytes, four of address and two of port with the high byte first: port
// 6881 ends up as 1a e1. Values are cut to a byte, not checked.
QByteArray compact(std::initializer_list<std::tuple<int, int, int, int, int>> peers) {
    QByteArray out;
    for (const auto &[a, b, c, d, port] : peers) {
        out += char(a), out += char(b), out += char(c), out += char(d);
        out += char(port >> 8), out += char(port & 0xff);
    }
    return out;
}

// One row of HttpReplies: the trace label, what the server answers, and the peers that must come
// out of it.
struct HttpCase {
    const char *what;
    Response response;
    QStringList peers;
};

// A UDP tracker on 127.0.0.1 whose answers the test writes; a second socket answers from another
// port.
struct FakeUdpTracker {
    // Both sockets bind to port 0, so the system picks free ports and tests don't collide. The
    // handler captures this, so the object has to stay where it was built.
    FakeUdpTracker() {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
        EXPECT_TRUE(other.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this]() {
            // Drains the socket, since several datagrams may wait behind one readyRead.
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                // Recorded before the callback runs, so a request the test leaves unanswered is
                // still in the list.
                received << d.data();
                if (onDatagram) onDatagram(d);
            }
        });
    }
    QString url() const { return QStringLiteral("udp://127.0.0.1:%1/announce").arg(socket.localPort()); }
    void reply(const QNetworkDatagram &to, const QByteArray &bytes) { socket.writeDatagram(bytes, to.senderAddress(), to.senderPort()); }
    // Same destination as reply(), but the source port is not the one in url(), which is how a
    // client can tell the answer is not from its tracker.
    void replyFromOther(const QNetworkDatagram &to, const QByteArray &bytes) {
        other.writeDatagram(bytes, to.senderAddress(), to.senderPort());
    }

    QUdpSocket socket;
    QUdpSocket other;
    QList<QByteArray> received;
    // Left empty, the tracker records what it gets and stays silent.
    std::function<void(const QNetworkDatagram &)> onDatagram;
};

// Network byte order, high byte first: 1800 gives 00 00 07 08.
QByteArray u32(quint32 v) {
    QByteArray out;
    for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xff);
    return out;
}

// Inverse of u32(). The quint8 casts stop a byte of 0x80 or more from being sign-extended over the
// higher bytes. The caller must make sure that 4 bytes exist from at on.
quint32 readU32(const QByteArray &b, int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint8(b[at + 3]);
}

} // namespace

// Compares the announce URL twice: as the string _httpUrl builds, byte for byte, and as the
// request target the server received, after decoding.
TEST(Tracker, HttpQueryIsExact) {
    TestHttpServer server;
    server.route("/announce", [](const Request &) { return Response::text(200, "d5:peers0:e"); });
    // A count above 32 bits, so a narrowed left would show in the query.
    announce(server.url("/announce"), 123456789012LL);
    // A tracker URL that already has a query must be continued with "&", not with a second "?".
    announce(server.url("/announce") + "?key=1");
    // Has to stop the test on failure, because both requests are indexed below.
    ASSERT_EQ(server.requests().size(), 2);
    const auto query = [](const char *left) {
        return ("info_hash=" + kEscapedHash + "&peer_id=" + kEscapedId + "&port=6881&uploaded=0&downloaded=0&left=" +
                left + "&compact=1&numwant=80&event=started")
            .toStdString();
    };
    EXPECT_EQ(TrackerTestAccess::httpUrl(server.url("/announce"), kHash, kPeerId, 123456789012LL).toStdString(),
              server.url("/announce").toStdString() + "?" + query("123456789012"));
    EXPECT_EQ(TrackerTestAccess::httpUrl(server.url("/announce") + "?key=1", kHash, kPeerId, 1000).toStdString(),
              server.url("/announce").toStdString() + "?key=1&" + query("1000"));
    // On the wire Qt writes the same bytes in its own form of the escapes (upper-case hex, letters
    // and digits as they are).
    const auto decoded = [](const std::string &target) {
        // Applied to both sides of the comparison, so %5a, %5A and a plain Z count as equal.
        return QByteArray::fromPercentEncoding(QByteArray::fromStdString(target)).toStdString();
    };
    EXPECT_EQ(decoded(server.requests()[0].target.toStdString()), decoded("/announce?" + query("123456789012")));
    EXPECT_EQ(decoded(server.requests()[1].target.toStdString()), decoded("/announce?key=1&" + query("1000")));
}

TEST(Tracker, HttpReplies) {
    // Two whole 6-byte entries and one stray byte; the stray byte must be ignored without losing
    // the two peers before it.
    const QByteArray thirteen = compact({{10, 0, 0, 1, 6881}, {192, 168, 1, 200, 51413}}) + "x";
    // Several rows carry a usable peer next to the reason to refuse it (a failure reason, status
    // 404), so an empty result proves that the reason won. In the dictionary row one entry
    // survives; port 0, a port given as a string and an entry that is no dictionary are each
    // dropped without spoiling the rest.
    const std::vector<HttpCase> cases = {
        {"compact, 13 bytes", Response::text(200, bencoded(dict({{"interval", 1800}, {"peers", thirteen}}))),
         {"10.0.0.1:6881", "192.168.1.200:51413"}},
        {"compact, port 0 dropped", Response::text(200, bencoded(dict({{"peers", compact({{10, 0, 0, 9, 0}})}}))), {}},
        {"dictionary peers",
         Response::text(200, bencoded(dict({{"peers", BValue(BValue::List{dict({{"ip", "peer.example"}, {"port", 7000}}),
                                                                         dict({{"ip", "10.1.1.1"}, {"port", 0}}),
                                                                         dict({{"ip", "10.1.1.2"}, {"port", "80"}}),
                                                                         BValue(5)})}}))),
         {"peer.example:7000"}},
        {"failure reason",
         Response::text(200, bencoded(dict({{"failure reason", "unregistered torrent"},
                                            {"peers", compact({{10, 0, 0, 1, 6881}})}}))),
         {}},
        {"status 404", Response::text(404, bencoded(dict({{"peers", compact({{10, 0, 0, 1, 6881}})}}))), {}},
        {"status 403, a page", Response::text(403, "<html>Forbidden</html>"), {}},
        {"redirect", Response::text(302, "").header("Location", "/elsewhere"), {}},
        {"not bencoded", Response::text(200, "<html>busy</html>"), {}},
        {"not a dictionary", Response::text(200, "l5:peerse"), {}},
        {"too large", Response::text(200, "d5:peers6:" + compact({{10, 0, 0, 1, 6881}}) + "5:xtra" +
                                              QByteArray::number(Tracker::kMaxHttpReply) + ":" +
                                              QByteArray(Tracker::kMaxHttpReply, 'z') + "e"),
         {}},
    };
    TestHttpServer server;
    // The redirect target would give a peer, so following the 302 would change the result as well
    // as the request count.
    server.route("/elsewhere", [](const Request &) {
        return Response::text(200, bencoded(dict({{"peers", compact({{10, 0, 0, 1, 6881}})}})));
    });
    for (const HttpCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is routed anew for each case. The captured reference stays valid because
        // cases outlives the loop.
        server.route("/announce", [&c](const Request &) { return c.response; });
        EXPECT_EQ(announce(server.url("/announce")), c.peers);
    }
    EXPECT_TRUE(server.requestsFor("/elsewhere").isEmpty());
}

TEST(Tracker, UrlsThatGiveNothing) {
    TestHttpServer server;
    server.route("/announce", [](const Request &) {
        return Response::text(200, bencoded(dict({{"peers", compact({{10, 0, 0, 1, 6881}})}})));
    });
    // Shows first that this server and path do give a peer, so the empty lists below are due to
    // the URLs alone.
    ASSERT_EQ(announce(server.url("/announce")).size(), 1);
    QString upper = server.url("/announce");
    // Swaps the four letters of the scheme and leaves host, port and path alone.
    upper.replace(0, 4, "HTTP");
    EXPECT_TRUE(announce(upper).isEmpty());
    EXPECT_TRUE(announce("wss://127.0.0.1/announce").isEmpty());
    EXPECT_TRUE(announce("udp://").isEmpty());
    EXPECT_TRUE(announce("http://127.0.0.1:1/announce").isEmpty()); // refused
    // Still just the first request: the upper-case URL was turned down before anything was sent.
    EXPECT_EQ(server.requests().size(), 1);
    // A UDP tracker URL without a port falls back to 80.
    EXPECT_EQ(TrackerTestAccess::udpPort(QUrl("udp://tracker.example/announce")), 80);
    EXPECT_EQ(TrackerTestAccess::udpPort(QUrl("udp://tracker.example:1337/announce")), 1337);
}

// Plays a whole UDP exchange: a 16-byte connect, its reply with a connection id, then a 98-byte
// announce that must carry that id. Stray replies are mixed in at both steps, and the recorded
// requests are then checked field by field.
TEST(Tracker, UdpConnectThenAnnounce) {
    FakeUdpTracker tracker;
    const QByteArray connectionId = QByteArray::fromHex("1122334455667788");
    tracker.onDatagram = [&](const QNetworkDatagram &d) {
        const QByteArray in = d.data();
        // The transaction id sits at bytes 12 to 15 of both requests, so one line serves connect
        // and announce.
        const QByteArray t = in.mid(12, 4);
        // The length tells the requests apart: 16 bytes is a connect, anything else is taken for
        // the announce.
        if (in.size() == 16) {
            // A reply from another port and one with a foreign transaction id come first; both
            // are passed over.
            tracker.replyFromOther(d, u32(0) + t + QByteArray::fromHex("deaddeaddeaddead"));
            // Flipping the lowest bit guarantees an id that differs from the one sent.
            tracker.reply(d, u32(0) + u32(readU32(t, 0) ^ 1) + QByteArray::fromHex("deaddeaddeaddead"));
            tracker.reply(d, u32(0) + t + connectionId);
        } else {
            tracker.replyFromOther(d, u32(1) + t + u32(1800) + u32(0) + u32(1) + compact({{6, 6, 6, 6, 666}}));
            // After action, transaction id, interval and the two counts come three entries and 3
            // stray bytes. The entry with port 0 and the stray bytes must vanish, which leaves two
            // peers.
            tracker.reply(d, u32(1) + t + u32(1800) + u32(0) + u32(2) +
                                 compact({{10, 0, 0, 1, 6881}, {10, 0, 0, 2, 0}, {127, 0, 0, 5, 51413}}) + "abc");
        }
    };
    // The eight bytes of left all differ, so a wrong byte order or a shifted field shows up in the
    // check of bytes 64 to 71.
    EXPECT_EQ(announce(tracker.url(), 0x0102030405060708LL), (QStringList{"10.0.0.1:6881", "127.0.0.5:51413"}));
    // Exactly one connect and one announce: the stray replies must not cause a resend or a second
    // announce.
    ASSERT_EQ(tracker.received.size(), 2);

    const QByteArray connect = tracker.received[0];
    ASSERT_EQ(connect.size(), 16);
    // The protocol's fixed 8-byte id, then action 0 for connect.
    EXPECT_EQ(connect.left(12).toHex(), QByteArray("000004172710198000000000"));
    // The transaction id is not known in advance, so just its range is checked.
    EXPECT_LT(readU32(connect, 12), 0x7FFFFFFFu);

    const QByteArray a = tracker.received[1];
    ASSERT_EQ(a.size(), 98);
    // The id from the genuine connect reply, not the one in the two stray replies.
    EXPECT_EQ(a.left(8), connectionId);
    EXPECT_EQ(a.mid(8, 4).toHex(), "00000001");
    EXPECT_LT(readU32(a, 12), 0x7FFFFFFFu);
    EXPECT_EQ(a.mid(16, 20), kHash);
    EXPECT_EQ(a.mid(36, 20), kPeerId);
    // Downloaded, left and uploaded follow one another as 8-byte numbers; left is the middle one.
    EXPECT_EQ(a.mid(56, 8).toHex(), "0000000000000000");
    EXPECT_EQ(a.mid(64, 8).toHex(), "0102030405060708");
    EXPECT_EQ(a.mid(72, 8).toHex(), "0000000000000000");
    // Event 2 (started), then address 0, which lets the tracker use the sender's address.
    EXPECT_EQ(a.mid(80, 8).toHex(), "0000000200000000");
    EXPECT_LT(readU32(a, 88), 0x7FFFFFFFu);
    // 80 peers wanted (0x50) and port 6881 (0x1ae1), the same values as in the HTTP query.
    EXPECT_EQ(a.mid(92, 6).toHex(), "000000501ae1");
}

TEST(Tracker, UdpSilenceErrorsAndShortReplies) {
    // Lets the waits for silent trackers run on the test's clock rather than in real time.
    test::VirtualTime time;
    struct Case {
        const char *what;
        std::function<QByteArray(const QByteArray &in)> answer; // empty: no answer
    };
    // The short replies miss their minimum narrowly or clearly: 4 + 4 + 7 = 15 bytes where a
    // connect reply needs 16, and 12 where an announce reply needs 20. Each case must end with no
    // peers rather than hang.
    const std::vector<Case> cases = {
        {"answers the connect only",
         [](const QByteArray &in) { return in.size() == 16 ? u32(0) + in.mid(12, 4) + QByteArray(8, 'c') : QByteArray(); }},
        {"never answers", [](const QByteArray &) { return QByteArray(); }},
        {"short connect reply", [](const QByteArray &in) { return u32(0) + in.mid(12, 4) + QByteArray(7, 'c'); }},
        {"error reply", [](const QByteArray &in) { return u32(3) + in.mid(12, 4) + QByteArray("no such torrent"); }},
        {"short announce reply",
         [](const QByteArray &in) {
             return in.size() == 16 ? u32(0) + in.mid(12, 4) + QByteArray(8, 'c') : u32(1) + in.mid(12, 4) + u32(0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeUdpTracker tracker;
        tracker.onDatagram = [&](const QNetworkDatagram &d) {
            const QByteArray out = c.answer(d.data());
            // Without this check a silent case would send an empty datagram, which is not the same
            // as no answer.
            if (!out.isEmpty()) tracker.reply(d, out);
        };
        EXPECT_TRUE(announce(tracker.url()).isEmpty());
    }
    Clock::reset();
}

// A tracker that refuses the torrent says so, with its reason as it may be shown (valid text,
// no control characters, at most kMaxReason characters), over HTTP and UDP; an answer that is
// no refusal gives none.
TEST(Tracker, RefusalsAndTheirReasons) {
    struct Case {
        const char *what;
        QByteArray http;                  // the HTTP body, or empty for the UDP case below
        std::function<QByteArray(const QByteArray &in)> udp;
        // Three outcomes: nullopt for no refusal, an empty string for a refusal without a usable
        // reason, and otherwise the cleaned text.
        std::optional<QString> refused;
        int status = 200;
    };
    // Three times the limit, so the reason must be cut.
    const QByteArray longReason(3 * Tracker::kMaxReason, 'r');
    // In the row with the character outside the BMP, that character takes two UTF-16 units and
    // just one still fits. Cutting at the limit would leave half a pair, so the expected text is
    // one unit shorter. The 403 and 500 rows show that a refusal is read from the body despite the
    // error status.
    const std::vector<Case> cases = {
        {"HTTP with a reason", bencoded(dict({{"failure reason", "unregistered torrent"}})), {}, QStringLiteral("unregistered torrent")},
        {"HTTP, a reason of control characters and a line break",
         bencoded(dict({{"failure reason", BValue(QByteArray("torrent\x1b[31m\nbanned\t"))}})), {}, QStringLiteral("torrent [31m banned")},
        {"HTTP, a long reason", bencoded(dict({{"failure reason", BValue(longReason)}})), {}, QString(Tracker::kMaxReason, u'r')},
        {"HTTP, a reason that is no text", bencoded(dict({{"failure reason", 5}})), {}, QString()},
        {"HTTP, a long reason cut where a character outside the BMP begins",
         bencoded(dict({{"failure reason", BValue(QByteArray(Tracker::kMaxReason - 1, 'r') + "\xf0\x9f\x98\x80 and more")}})), {},
         QString(Tracker::kMaxReason - 1, u'r')},
        {"HTTP, a reason in Arabic with a bidi override", bencoded(dict({{"failure reason", BValue(QStringLiteral("تورنت\u202e غير مسجل").toUtf8())}})),
         {}, QStringLiteral("تورنت غير مسجل")},
        {"HTTP 403 with a reason", bencoded(dict({{"failure reason", "not registered"}})), {}, QStringLiteral("not registered"), 403},
        {"HTTP 500 with a reason that is no text", bencoded(dict({{"failure reason", 5}})), {}, QString(), 500},
        {"HTTP peers", bencoded(dict({{"peers", compact({{10, 0, 0, 1, 6881}})}})), {}, std::nullopt},
        {"UDP error to the announce", {},
         [](const QByteArray &in) {
             return in.size() == 16 ? u32(0) + in.mid(12, 4) + QByteArray(8, 'c') : u32(3) + in.mid(12, 4) + QByteArray("no such torrent");
         },
         QStringLiteral("no such torrent")},
        {"UDP error to the connect", {}, [](const QByteArray &in) { return u32(3) + in.mid(12, 4) + QByteArray("go away"); },
         QStringLiteral("go away")},
    };
    TestHttpServer server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QString url;
        FakeUdpTracker udp;
        // The presence of a udp callback selects the transport; for HTTP rows the UDP tracker
        // stays idle.
        if (c.udp) {
            udp.onDatagram = [&](const QNetworkDatagram &d) { udp.reply(d, c.udp(d.data())); };
            url = udp.url();
        } else {
            server.route("/announce", [&c](const Request &) { return Response::text(c.status, c.http); });
            url = server.url("/announce");
        }
        const Tracker::Reply reply = runSync(Tracker::announceReply(kHash, 1000, kPeerId, url));
        // Compares optionals, so a refusal with an empty reason does not pass for no refusal.
        EXPECT_EQ(reply.refused, c.refused);
        // Peers must be there exactly when nothing was refused.
        EXPECT_EQ(reply.peers.isEmpty(), c.refused.has_value());
    }
}

// A real tracker: Debian's opentracker on 127.0.0.1, serving one whitelisted torrent. A peer that
// the test announces itself on port 51413 is what our announces must get back.
TEST(Tracker, AgainstOpentracker) {
    const QString binary = QStandardPaths::findExecutable("opentracker");
    if (binary.isEmpty()) ZORBEL_MISSING_PEER(QStringLiteral("opentracker"));
    QTemporaryDir dir;
    {
        // The inner scope closes the file, so the list is on disk before the tracker starts.
        QFile list(dir.filePath("whitelist"));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(kHash.toHex() + "\n");
    }
    // It changes root into the folder and reads the list as an unprivileged user.
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther |
                                          QFile::ReadGroup | QFile::ExeGroup);
    QFile::setPermissions(dir.filePath("whitelist"), QFile::permissions(dir.filePath("whitelist")) | QFile::ReadOther);
    quint16 port = 0;
    {
        // Port 0 makes the system choose a free port; the probe is closed at the end of the scope
        // so that the tracker can bind it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QProcess tracker;
    // Joins stderr to stdout, so the message of the failed assertion below shows all the tracker
    // printed.
    tracker.setProcessChannelMode(QProcess::MergedChannels);
    // TCP (-p) and UDP (-P) share one port number. The whitelist is named relative to the folder,
    // which is the tracker's root by the time it reads the list.
    tracker.start(binary, {"-i", "127.0.0.1", "-p", QString::number(port), "-P", QString::number(port), "-d", dir.path(),
                           "-w", "whitelist"});
    ASSERT_TRUE(tracker.waitForStarted(5000));
    const QString http = QStringLiteral("http://127.0.0.1:%1/announce").arg(port);

    // Announce the other peer until the tracker knows it: it may take a moment to listen and to
    // read its whitelist, and an announce before that is refused.
    const QByteArray otherId("-XX0001-otherpeer123", 20);
    bool known = false;
    for (int i = 0; i < 100 && !known; ++i) {
        // The request is written by hand because Tracker::announce reports port 6881 itself and
        // could not register a peer on 51413.
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) {
            s.write("GET /announce?info_hash=" + TrackerTestAccess::pct(kHash).toLatin1() + "&peer_id=" +
                    TrackerTestAccess::pct(otherId).toLatin1() +
                    "&port=51413&uploaded=0&downloaded=0&left=0&compact=1&event=started HTTP/1.0\r\n\r\n");
            // Waits until the reply has ended or a second passes without data, so the tracker has
            // handled this announce before ours asks for peers.
            while (s.waitForReadyRead(1000)) {
            }
            known = announce(http).contains("127.0.0.1:51413");
        }
        if (!known) zorbel::test::spin(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(known) << tracker.readAll().toStdString();
    // The other peer was registered over HTTP, yet the UDP announce must find it too, as both
    // belong to one swarm.
    EXPECT_TRUE(announce(QStringLiteral("udp://127.0.0.1:%1/announce").arg(port)).contains("127.0.0.1:51413"));
    // A torrent it does not serve gives no peers.
    EXPECT_TRUE(runSync(Tracker::announce(QByteArray(20, '\x33'), 1, kPeerId, http)).isEmpty());
    tracker.kill();
    tracker.waitForFinished(5000);
}
