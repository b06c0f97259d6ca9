// The DHT lookup against DHT nodes on 127.0.0.1: nodes scripted here (UDP sockets whose replies the
// test writes) and a real node (the npm package bittorrent-dht run by node, bootstrapping off).

#include "services/torrent/dht.h"
#include "services/torrent/dht_test_access.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "services/torrent/bencode.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QByteArray kHash = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233");

// An id whose distance to kHash is `distance` in its first two bytes (0 is closest).
QByteArray idAt(int distance) {
    QByteArray id = kHash;
    id[0] = char(quint8(kHash[0]) ^ quint8(distance >> 8));
    id[1] = char(quint8(kHash[1]) ^ quint8(distance & 0xff));
    return id;
}

QByteArray compactAddress(quint32 ip, quint16 port) {
    QByteArray out;
    for (int s = 24; s >= 0; s -= 8) out += char((ip >> s) & 0xff);
    out += char(port >> 8);
    out += char(port & 0xff);
    return out;
}

// A DHT node on 127.0.0.1 whose answers the test writes.
struct ScriptedNode {
    explicit ScriptedNode(int distance = -1) : id(distance < 0 ? QByteArray() : idAt(distance)) {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    }
    quint16 port() const { return socket.localPort(); }
    QString key() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    // Its entry in a "nodes" string.
    QByteArray compact() const { return id + compactAddress(0x7f000001, port()); }
    // Takes what has arrived (a datagram sent on loopback is there once the send returned).
    int drain() {
        int n = 0;
        while (socket.hasPendingDatagrams()) {
            queries << socket.receiveDatagram();
            ++n;
        }
        return n;
    }
    // A reply to the last query, with its transaction id, from this node's socket or `from`.
    void reply(const BValue &r, QUdpSocket *from = nullptr, QByteArray transactionId = {}) {
        ASSERT_FALSE(queries.isEmpty());
        const QNetworkDatagram &q = queries.last();
        if (transactionId.isEmpty()) transactionId = Bencode::decode(q.data()).find("t")->bytes().toByteArray();
        BValue m;
        m.set("t", transactionId);
        m.set("y", "r");
        m.set("r", r);
        (from ? from : &socket)->writeDatagram(Bencode::encode(m), q.senderAddress(), q.senderPort());
    }

    QUdpSocket socket;
    QByteArray id;
    QList<QNetworkDatagram> queries;
};

BValue valuesReply(const QList<QByteArray> &values, const QByteArray &nodes = {}) {
    BValue r;
    r.set("id", idAt(9999));
    r.set("token", "tok");
    BValue::List list;
    for (const QByteArray &v : values) list.emplace_back(v);
    if (!values.isEmpty()) r.set("values", BValue(std::move(list)));
    if (!nodes.isEmpty()) r.set("nodes", nodes);
    return r;
}

struct Lookup {
    explicit Lookup(const std::vector<ScriptedNode *> &routers) {
        QList<DhtRouter> list;
        for (ScriptedNode *r : routers) list << DhtRouter{"127.0.0.1", r->port()};
        DhtSettings::setBootstrapRouters(list);
        dht = std::make_unique<Dht>(kHash, [this](const QStringList &peers) { reports << peers; });
    }
    ~Lookup() {
        dht->stop();
        DhtSettings::setBootstrapRouters({});
        Clock::reset();
    }
    void start() { runSync(dht->start(), std::chrono::seconds(10)); }

    std::unique_ptr<Dht> dht;
    QList<QStringList> reports;
};

// The rounds in these tests are driven by hand: the test's clock stands still, so the round timer
// never fires.
void holdRoundTimer() {
    Clock::useVirtualTime();
    Clock::setAutoAdvance(false);
}

int drainAll(std::vector<std::unique_ptr<ScriptedNode>> &nodes) {
    int n = 0;
    for (auto &node : nodes) n += node->drain();
    return n;
}

} // namespace

TEST(Dht, QueryBytesAreExact) {
    EXPECT_EQ(DhtTestAccess::getPeersQuery("xy", QByteArray(20, 'i'), kHash),
              "d1:ad2:id20:iiiiiiiiiiiiiiiiiiii9:info_hash20:" + kHash + "e1:q9:get_peers1:t2:xy1:y1:qe");
    holdRoundTimer();
    ScriptedNode router;
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    const QByteArray q = router.queries[0].data();
    ASSERT_EQ(q.size(), 95) << q.toHex().toStdString();
    const QByteArray t = q.mid(q.indexOf("1:t2:") + 5, 2);
    EXPECT_EQ(q, DhtTestAccess::getPeersQuery(t, lookup.dht->nodeId(), kHash));
    EXPECT_EQ(lookup.dht->nodeId().size(), 20);
    // A new node id for every lookup.
    EXPECT_NE(Dht(kHash, {}).nodeId(), lookup.dht->nodeId());
}

// Round 1 asks only the routers; later rounds the closest unasked nodes, 8 at most, routers last;
// from the ninth round only every third round runs.
TEST(Dht, RoundsAskTheClosestUnaskedNodes) {
    holdRoundTimer();
    std::vector<std::unique_ptr<ScriptedNode>> routers, nodes;
    std::vector<ScriptedNode *> routerList;
    for (int i = 0; i < 9; ++i) {
        routers.push_back(std::make_unique<ScriptedNode>());
        routerList.push_back(routers.back().get());
    }
    // Distances 100, 99, ... 1: the last made is the closest.
    QByteArray blob;
    for (int i = 0; i < 100; ++i) {
        nodes.push_back(std::make_unique<ScriptedNode>(100 - i));
        blob += nodes.back()->compact();
    }
    Lookup lookup(routerList);
    lookup.start();
    EXPECT_EQ(lookup.dht->rounds(), 1);
    EXPECT_EQ(drainAll(routers), 8);
    EXPECT_EQ(drainAll(nodes), 0);
    EXPECT_EQ(routers[8]->queries.size(), 0);
    // The first router names every node, itself among them (already asked: not added again).
    routers[0]->reply(valuesReply({}, blob + QByteArray(20, '\x01') + compactAddress(0x7f000001, routers[0]->port())));
    ASSERT_TRUE(waitUntil([&]() { return lookup.dht->nodeCount() == 109; }, std::chrono::seconds(5)));

    // Which nodes each round asks: indices into `nodes` (closest first), -1 for the ninth router.
    std::vector<std::vector<int>> expected;
    for (int round = 2; round <= 13; ++round) {
        std::vector<int> asked;
        if (round <= 8 || round % 3 == 0) {
            const int first = round <= 8 ? (round - 2) * 8 : (round == 9 ? 56 : 64);
            for (int k = 0; k < 8; ++k) asked.push_back(99 - (first + k));
        }
        expected.push_back(asked);
    }
    for (int round = 2; round <= 13; ++round) {
        SCOPED_TRACE(round);
        inside(*lookup.dht).round();
        EXPECT_EQ(lookup.dht->rounds(), round);
        std::vector<int> asked;
        for (int i = 99; i >= 0; --i)
            if (nodes[i]->drain()) asked.push_back(i);
        EXPECT_EQ(asked, expected[round - 2]);
        EXPECT_EQ(drainAll(routers), 0);
    }
    // Round 15 asks the next 8 nodes: 20 are left, all before the ninth router.
    inside(*lookup.dht).round();
    inside(*lookup.dht).round();
    EXPECT_EQ(drainAll(nodes), 8);
    EXPECT_EQ(drainAll(routers), 0);
    EXPECT_TRUE(lookup.dht->wasAsked(nodes[99]->key()));
    EXPECT_FALSE(lookup.dht->wasAsked(routers[8]->key()));
}

// On the test's clock moving on by itself, the round timer runs the rounds on its own.
TEST(Dht, RoundTimerRunsRounds) {
    test::VirtualTime time;
    ScriptedNode router;
    Lookup lookup({&router});
    lookup.start();
    ASSERT_TRUE(waitUntil([&]() { return lookup.dht->rounds() >= 12; }, std::chrono::seconds(10)));
    lookup.dht->stop();
    const int rounds = lookup.dht->rounds();
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(lookup.dht->rounds(), rounds);
    EXPECT_EQ(router.drain(), 1);
}

TEST(Dht, TableIsCutToTheClosest) {
    holdRoundTimer();
    ScriptedNode router;
    QUdpSocket sink; // receives the queries to 127.1.x.y
    ASSERT_TRUE(sink.bind(QHostAddress::AnyIPv4, 0));
    const quint16 port = sink.localPort();
    const QString suffix = QStringLiteral(":%1").arg(port);
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    // 401 nodes at 127.1.x.y on the sink's port; distance 401 is the farthest.
    QByteArray blob;
    for (int i = 1; i <= 401; ++i) blob += idAt(i) + compactAddress(0x7f010000 + quint32(i), port);
    router.reply(valuesReply({}, blob));
    ASSERT_TRUE(waitUntil([&]() { return lookup.dht->nodeCount() == 402; }, std::chrono::seconds(5)));
    inside(*lookup.dht).round();
    EXPECT_EQ(lookup.dht->nodeCount(), Dht::kTableLimit);
    const QStringList keys = lookup.dht->nodeKeys();
    EXPECT_EQ(keys.first(), "127.1.0.1" + suffix);
    EXPECT_EQ(keys.last(), "127.1.1.144" + suffix); // distance 400
    EXPECT_FALSE(keys.contains(router.key()));
    EXPECT_FALSE(keys.contains("127.1.1.145" + suffix));
    EXPECT_TRUE(waitUntil([&]() { return sink.pendingDatagramSize() >= 0; }, std::chrono::seconds(5)));
}

TEST(Dht, ValuesAreReportedOnce) {
    holdRoundTimer();
    ScriptedNode router, node(5);
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    const QByteArray a = compactAddress(0x0a000001, 6881), b = compactAddress(0x0a000002, 51413);
    const QByteArray c = compactAddress(0x0a000003, 7000);
    // A twice, B, a short entry, a port 0, and C with trailing bytes (only the first 6 count).
    router.reply(valuesReply({a, a, b, "12345", compactAddress(0x0a000009, 0), c + "zz"}, node.compact()));
    ASSERT_TRUE(waitUntil([&]() { return !lookup.reports.isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(lookup.reports[0], (QStringList{"10.0.0.1:6881", "10.0.0.2:51413", "10.0.0.3:7000"}));
    inside(*lookup.dht).round();
    ASSERT_EQ(node.drain(), 1);
    const QByteArray d = compactAddress(0x0a000004, 1234);
    node.reply(valuesReply({b, d, c}));
    ASSERT_TRUE(waitUntil([&]() { return lookup.reports.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(lookup.reports[1], QStringList{"10.0.0.4:1234"});
}

TEST(Dht, OneReplyGivesAtMostTheValueCap) {
    holdRoundTimer();
    ScriptedNode router;
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    QList<QByteArray> values;
    for (int i = 1; i <= 150; ++i) values << compactAddress(0x0a000000 + quint32(i), 6881);
    router.reply(valuesReply(values));
    ASSERT_TRUE(waitUntil([&]() { return !lookup.reports.isEmpty(); }, std::chrono::seconds(5)));
    ASSERT_EQ(lookup.reports[0].size(), Dht::kMaxValuesPerReply);
    EXPECT_EQ(lookup.reports[0].last(), "10.0.0.100:6881");
}

// A reply counts only with a transaction id we sent to that address and port, and only once.
TEST(Dht, RepliesWithoutOurTransactionIdAreIgnored) {
    holdRoundTimer();
    ScriptedNode router, other;
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    const QByteArray t = Bencode::decode(router.queries[0].data()).find("t")->bytes().toByteArray();
    QByteArray foreign = t;
    foreign[0] = char(foreign[0] ^ 0x5a);
    const auto peer = [](int i) { return compactAddress(0x0a000000 + quint32(i), 6881); };
    router.reply(valuesReply({peer(1)}), nullptr, foreign);  // a foreign id
    router.reply(valuesReply({peer(2)}), &other.socket);           // our id, from another port
    router.reply(valuesReply({peer(3)}), nullptr, t + "x");  // our id and more
    router.reply(valuesReply({peer(4)}));                    // the one reply that counts
    router.reply(valuesReply({peer(5)}));                    // our id again: taken once only
    // Bytes that do not decode, with our id.
    router.socket.writeDatagram("d1:t2:" + t + "1:y1:r1:ri", router.queries[0].senderAddress(),
                                router.queries[0].senderPort());
    ASSERT_TRUE(waitUntil([&]() { return !lookup.reports.isEmpty(); }, std::chrono::seconds(5)));
    spin(std::chrono::milliseconds(100));
    ASSERT_EQ(lookup.reports.size(), 1);
    EXPECT_EQ(lookup.reports[0], QStringList{"10.0.0.4:6881"});
}

TEST(Dht, StopEndsEverything) {
    holdRoundTimer();
    ScriptedNode router;
    Lookup lookup({&router});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    lookup.dht->stop();
    EXPECT_EQ(lookup.dht->localPort(), 0);
    inside(*lookup.dht).round();
    EXPECT_EQ(lookup.dht->rounds(), 1);
    // A stopped lookup does not start again; one stopped before it starts sends nothing.
    lookup.start();
    Dht early(kHash, {});
    early.stop();
    runSync(early.start(), std::chrono::seconds(5));
    EXPECT_EQ(early.rounds(), 0);
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(router.drain(), 0);
}

// A real DHT node (bittorrent-dht under node, no bootstrap) that stores a seeder's address for the
// info hash: the lookup starting from it reports that address.
TEST(Dht, FindsTheSeederOfARealNode) {
    const QString node = QStandardPaths::findExecutable("node");
    const QString folder = qEnvironmentVariable("ZORBEL_SOURCE_DIR") + "/tests/services/torrent/peers";
    if (node.isEmpty() || !QFile::exists(folder + "/node_modules/bittorrent-dht"))
        ZORBEL_MISSING_PEER(QStringLiteral("node and its bittorrent-dht package"));
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(node, {"dht_node.mjs", QString::fromLatin1(kHash.toHex()) + ":51413"});
    ASSERT_TRUE(waitUntil([&]() { return process.canReadLine() || process.state() == QProcess::NotRunning; },
                          std::chrono::seconds(20)));
    const QByteArray line = process.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("READY ")) << line.toStdString() << process.readAllStandardError().toStdString();
    DhtSettings::setBootstrapRouters({{"127.0.0.1", quint16(line.mid(6).toUInt())}});
    QStringList found;
    Dht dht(kHash, [&](const QStringList &peers) { found << peers; });
    runSync(dht.start(), std::chrono::seconds(10));
    EXPECT_TRUE(waitUntil([&]() { return found.contains("127.0.0.1:51413"); }, std::chrono::seconds(10)));
    EXPECT_EQ(found.count("127.0.0.1:51413"), 1);
    dht.stop();
    DhtSettings::setBootstrapRouters({});
    process.closeWriteChannel();
    if (!process.waitForFinished(3000)) process.kill();
}

// The nodes that listed peers are asked again a minute on, and what they list then is reported
// again (a seed that went away and came back); other nodes are not asked twice.
TEST(Dht, TheNodesThatGavePeersAreAskedAgainAndTheirPeersReportedAgain) {
    holdRoundTimer();
    ScriptedNode router, other;
    Lookup lookup({&router, &other});
    lookup.start();
    ASSERT_EQ(router.drain(), 1);
    ASSERT_EQ(other.drain(), 1);
    const QByteArray seed = compactAddress(0x7f000001, 6881);
    router.reply(valuesReply({seed}));
    other.reply(valuesReply({}));
    ASSERT_TRUE(waitUntil([&] { return lookup.reports.size() == 1; }));
    EXPECT_EQ(lookup.reports[0], QStringList{"127.0.0.1:6881"});
    // Within the minute a round asks nobody again.
    inside(*lookup.dht).round();
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(router.drain(), 0);
    Clock::advance(Dht::kAskHoldersEvery);
    inside(*lookup.dht).round();
    ASSERT_TRUE(waitUntil([&] { return router.drain() == 1; }));
    EXPECT_EQ(other.drain(), 0) << "it gave no peer";
    router.reply(valuesReply({seed}));
    ASSERT_TRUE(waitUntil([&] { return lookup.reports.size() == 2; }));
    EXPECT_EQ(lookup.reports[1], QStringList{"127.0.0.1:6881"});
}
