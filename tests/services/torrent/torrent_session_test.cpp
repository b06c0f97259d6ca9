// The torrent session against peers played by the test on 127.0.0.1 (real sockets, real files, the
// real event loop), with a local HTTP server as the tracker and the test's clock where a tick or an
// expiry must pass.

#include "services/torrent/torrent_session.h"
#include "services/torrent/torrent_session_test_access.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "piece_fixtures.h"
#include "scripted_peer.h"
#include "services/torrent/bencode.h"
#include "support/file_size_limit.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

constexpr qint64 kBlock = 16384;

struct Fixture {
    QTemporaryDir dir;
    QByteArray content;
    TorrentMeta meta;
    std::shared_ptr<TorrentSession> session;
    std::vector<bool> finishedAtReport;
    // The session's report (error()) at each report, "" for none.
    QStringList errorsAtReport;
    int reports = 0;

    // A one-file torrent "t/a" of `total` bytes in pieces of `pieceLength`.
    Fixture(qint64 total, qint64 pieceLength, QStringList trackers = {}) {
        content = streamBytes(total);
        meta = makeMeta({{"a", total}}, pieceLength, content);
        meta.trackers = trackers;
    }
    void make() {
        session = TorrentSession::create(meta, dir.path(), {QStringLiteral("t/a")});
        session->onUpdate = [this](TorrentSession &s) {
            ++reports;
            finishedAtReport.push_back(s.finished());
            errorsAtReport << s.error().value_or(QString());
        };
    }
    void start() {
        make();
        runSync(session->start(), std::chrono::seconds(20));
    }
    QByteArray written() const { return readFile(dir.filePath("t/a")); }
    ~Fixture() {
        if (session) session->stop();
        spin(std::chrono::milliseconds(20));
        Clock::reset();
    }
};

std::vector<BlockRequest> blocksOf(int piece, int from, int to, qint64 pieceSize) {
    std::vector<BlockRequest> out;
    for (int b = from; b < to; ++b)
        out.push_back({quint32(piece), quint32(b * kBlock), quint32(std::min<qint64>(kBlock, pieceSize - b * kBlock))});
    return out;
}

// Connects the session to the scripted peer and lets it greet; unchoked when asked.
void meet(TorrentSession &session, ScriptedPeer &peer, bool unchoke) {
    session.addPeers({peer.address()});
    ASSERT_TRUE(waitUntil([&] { return peer.gotHandshake(); }, std::chrono::seconds(10)));
    peer.greet();
    ASSERT_TRUE(waitUntil([&] { return session.peerCount() >= 1; }, std::chrono::seconds(10)));
    if (unchoke) peer.unchoke();
}

} // namespace

TEST(TorrentSession, EveryPieceInTheResumeFileFinishesAtStartWithoutATracker) {
    TestHttpServer tracker;
    tracker.routePrefix("/", [](const Request &) { return Response::text(200, "d5:peers0:e"); });
    Fixture f(3 * 32768 + 100, 32768, {tracker.url("/announce")});
    QDir(f.dir.path()).mkpath("t");
    {
        QFile data(f.dir.filePath("t/a"));
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(f.content);
        QFile resume(f.dir.filePath("." + f.meta.infoHash.hex() + ".resume"));
        ASSERT_TRUE(resume.open(QIODevice::WriteOnly));
        resume.write(QByteArray("\xf0", 1));
    }
    f.start();
    EXPECT_TRUE(f.session->finished());
    EXPECT_EQ(f.session->progressPercent(), 100);
    ASSERT_EQ(f.reports, 1);
    EXPECT_TRUE(f.finishedAtReport.front()) << "the first report says finished";
    EXPECT_EQ(f.session->announcesMade(), 0);
    spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(tracker.requests().isEmpty());
    EXPECT_EQ(f.written(), f.content);
}

TEST(TorrentSession, TrackerFailedOnlyWithTrackersThatGiveNoPeerAndRefusedWhenOneRefused) {
    TestHttpServer tracker;
    tracker.routePrefix("/", [](const Request &) { return Response::text(200, "d5:peers0:e"); });
    tracker.route("/refuses", [](const Request &) { return Response::text(200, "d14:failure reason12:unregisterede"); });
    tracker.route("/refuses-mutely", [](const Request &) { return Response::text(200, "d14:failure reasoni0ee"); });
    // A peer at a port nothing listens on: known, so no error of the way, and no refusal either.
    tracker.route("/gives-a-peer", [](const Request &) {
        return Response::text(200, QByteArray("d5:peers6:") + QByteArray("\x7f\x00\x00\x01\x00\x01", 6) + "e");
    });
    struct Case {
        QStringList trackers;
        std::optional<QString> error;
        QString refusal;
    };
    const Case cases[] = {
        {{tracker.url("/a"), tracker.url("/b")}, TorrentSession::kTrackerFailed, {}},
        {{}, std::nullopt, {}},
        {{tracker.url("/a"), tracker.url("/refuses")}, TorrentSession::kTrackerRefused, QStringLiteral("unregistered")},
        {{tracker.url("/refuses-mutely")}, TorrentSession::kTrackerRefused, QString()},
        {{tracker.url("/refuses"), tracker.url("/gives-a-peer")}, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trackers.join(' ').toStdString());
        Fixture f(32768, 32768, c.trackers);
        f.start();
        EXPECT_EQ(f.session->error(), c.error);
        EXPECT_EQ(f.session->trackerRefusal(), c.refusal);
        if (c.error) {
            EXPECT_EQ(f.reports, 1);
            EXPECT_EQ(f.session->announcesMade(), c.trackers.size());
            EXPECT_EQ(tracker.requests().size(), c.trackers.size());
        }
        EXPECT_FALSE(f.session->finished());
        tracker.clearRequests();
    }
}

// A tracker that refused the torrent and takes it at a later round: the refusal goes, even while the
// peer it lists cannot be reached yet.
TEST(TorrentSession, ARefusalGoesOnceTheTrackerTakesTheTorrent) {
    TestHttpServer tracker;
    bool refuse = true;
    tracker.route("/announce", [&refuse](const Request &) {
        return refuse ? Response::text(200, "d14:failure reason12:unregisterede")
                      : Response::text(200, QByteArray("d5:peers6:") + QByteArray("\x7f\x00\x00\x01\x00\x01", 6) + "e");
    });
    Fixture f(32768, 32768, {tracker.url("/announce")});
    f.start();
    ASSERT_EQ(f.session->error(), TorrentSession::kTrackerRefused);
    refuse = false;
    const int reports = f.reports;
    runSync(inside(*f.session).announceRound());
    EXPECT_EQ(f.session->error(), std::nullopt);
    EXPECT_EQ(f.session->trackerRefusal(), QString());
    EXPECT_GT(f.reports, reports) << "the row is told";
    EXPECT_EQ(f.errorsAtReport.last(), QString());
}

TEST(TorrentSession, ThirtyKnownAddressesStartTwentyFourAttempts) {
    Fixture f(32768, 32768);
    f.start();
    // Listening ports that accept and never say a word.
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    QStringList addresses;
    for (int i = 0; i < 30; ++i) {
        listeners.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(listeners.back()->listen(QHostAddress::LocalHost, 0));
        addresses << QStringLiteral("127.0.0.1:%1").arg(listeners.back()->serverPort());
    }
    f.session->addPeers(addresses);
    EXPECT_EQ(f.session->knownCount(), 30);
    EXPECT_EQ(f.session->connectingCount(), 24);
    // The other six wait for a tick (or a closed attempt).
    ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 30; }, std::chrono::seconds(10)))
        << f.session->peerCount() << " open, " << f.session->connectingCount() << " connecting, " << f.session->failedCount()
        << " failed";
    EXPECT_EQ(f.session->connectingCount(), 0);
    // Addresses already known start nothing; bad ones are ignored.
    f.session->addPeers(addresses.mid(0, 3) + QStringList{QStringLiteral(":1"), QStringLiteral("h:0"), QStringLiteral("h")});
    EXPECT_EQ(f.session->connectingCount(), 0);

    // Sixty more: open peers and attempts together stay within 80.
    QStringList more;
    for (int i = 0; i < 60; ++i) {
        listeners.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(listeners.back()->listen(QHostAddress::LocalHost, 0));
        more << QStringLiteral("127.0.0.1:%1").arg(listeners.back()->serverPort());
    }
    f.session->addPeers(more);
    EXPECT_EQ(f.session->connectingCount(), 24);
    ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 80; }, std::chrono::seconds(15)));
    spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(f.session->peerCount(), 80) << "a tick past the cap starts nothing";
    EXPECT_EQ(f.session->connectingCount(), 0);
    EXPECT_EQ(f.session->knownCount(), 93) << "the three bad addresses stay known, never tried";
}

TEST(TorrentSession, TwoPeersShareTheFirstPieceBeforeTheSecondIsAsked) {
    const qint64 piece = 20 * kBlock;
    Fixture f(2 * piece, piece);
    f.start();
    ScriptedPeer a(f.meta, f.content), b(f.meta, f.content);
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return a.requests().size() == 16; }));
    meet(*f.session, b, true);
    ASSERT_TRUE(waitUntil([&] { return b.requests().size() == 16; }));
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(a.requests(), blocksOf(0, 0, 16, piece));
    auto expected = blocksOf(0, 16, 20, piece);
    const auto second = blocksOf(1, 0, 12, piece);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(b.requests(), expected);

    // Both answer: the torrent is complete, written whole and the resume file says so.
    a.autoAnswer = b.autoAnswer = true;
    a.answerAll();
    b.answerAll();
    // The finish is reported once the resume file is written.
    ASSERT_TRUE(waitUntil([&] { return !f.finishedAtReport.empty() && f.finishedAtReport.back(); }));
    EXPECT_TRUE(f.session->finished());
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(readFile(f.dir.filePath("." + f.meta.infoHash.hex() + ".resume")), QByteArray("\xc0", 1));
    EXPECT_TRUE(f.finishedAtReport.back());
    EXPECT_EQ(f.session->peerCount(), 0) << "every connection closed at the finish";
}

TEST(TorrentSession, AChokeFreesThePeersBlocksAtOnce) {
    const qint64 piece = 16 * kBlock;
    Fixture f(2 * piece, piece);
    f.start();
    ScriptedPeer a(f.meta, f.content), b(f.meta, f.content);
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return a.requests().size() == 16; }));
    meet(*f.session, b, false);
    a.choke();
    spin(std::chrono::milliseconds(50));
    b.unchoke();
    ASSERT_TRUE(waitUntil([&] { return b.requests().size() == 16; }));
    EXPECT_EQ(b.requests(), blocksOf(0, 0, 16, piece)) << "not the second piece: the first is free again";
}

TEST(TorrentSession, TheLastShortBlockIsAskedWithItsLength) {
    Fixture f(524288 + 263144, 524288);
    f.start();
    ScriptedPeer a(f.meta, f.content);
    a.autoAnswer = true;
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    const BlockRequest last{1, 262144, 1000};
    EXPECT_NE(std::find(a.requests().begin(), a.requests().end(), last), a.requests().end());
    EXPECT_EQ(a.requests().size(), size_t(32 + 17)) << "each block asked once";
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(f.session->downloadedBytes(), f.content.size());
}

TEST(TorrentSession, PausingKeepsConnectionsAndReportsCounts) {
    const qint64 piece = 16 * kBlock;
    Fixture f(2 * piece, piece);
    f.start();
    ScriptedPeer a(f.meta, f.content);
    meet(*f.session, a, false);
    f.session->pause();
    a.unchoke();
    const int before = f.reports;
    ASSERT_TRUE(waitUntil([&] { return f.reports >= before + 1; }));
    EXPECT_TRUE(a.requests().empty()) << "no request while paused";
    EXPECT_EQ(f.session->peerCount(), 1);
    EXPECT_EQ(f.session->seedCount(), 1);
    f.session->resume();
    ASSERT_TRUE(waitUntil([&] { return a.requests().size() == 16; }));
}

namespace {

bool sameRequests(std::vector<BlockRequest> a, std::vector<BlockRequest> b) {
    const auto less = [](const BlockRequest &x, const BlockRequest &y) {
        return std::tie(x.piece, x.offset, x.length) < std::tie(y.piece, y.offset, y.length);
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

} // namespace

// Peers that unchoke, take requests and then send nothing (at once, or after a few blocks) beside
// one honest seed: at the end every block they hold is asked of the seed too, the seed's answer is
// taken and their requests are cancelled, so the torrent ends without waiting for them. Blocks held
// by two silent peers are out of the end game's reach: those go to the seed once the silent peers
// are snubbed.
TEST(TorrentSession, SilentPeersBesideAnHonestSeedHoldNothingAtTheEnd) {
    const qint64 piece = 4 * kBlock;
    struct Case {
        int quiet;       // silent peers, met before the seed
        int answers;     // blocks each answers before it goes silent
        int pieces;
        bool snub;       // some blocks are held by two silent peers: the snub must pass
    };
    const Case cases[] = {{1, 0, 16, false}, {4, 0, 16, false}, {2, 3, 16, false}, {3, 0, 8, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.quiet << " silent peers after " << c.answers << " blocks");
        // Time stands still but where the test moves it: the end game needs none to pass.
        VirtualTime time(VirtualTime::Manual);
        Fixture f(c.pieces * piece, piece);
        f.start();
        std::vector<std::unique_ptr<ScriptedPeer>> quiet;
        for (int i = 0; i < c.quiet; ++i) {
            quiet.push_back(std::make_unique<ScriptedPeer>(f.meta, f.content));
            quiet.back()->autoAnswer = true;
            quiet.back()->answerAtMost = c.answers;
            meet(*f.session, *quiet.back(), true);
            ASSERT_TRUE(waitUntil([&] { return quiet.back()->unanswered().size() == 16; }));
        }
        ScriptedPeer seed(f.meta, f.content);
        seed.autoAnswer = true;
        meet(*f.session, seed, true);
        if (c.snub) {
            ASSERT_TRUE(waitUntil([&] { return seed.pending() == 0 && seed.requests().size() > 0; }));
            Clock::advance(TorrentSession::kSnubAfter);
        }
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << f.session->downloadedBytes() << " bytes";
        EXPECT_EQ(f.written(), f.content);
        // The seed was asked once for every block the silent peers did not send, and for no other.
        const size_t blocks = size_t(c.pieces * 4);
        EXPECT_EQ(seed.requests().size(), blocks - size_t(c.quiet * c.answers));
    }
}

// At the end a block still out at one peer is asked of another; the first answer is taken and the
// other request cancelled (BEP 3 cancel).
TEST(TorrentSession, AtTheEndTheFirstAnswerIsTakenAndTheOtherRequestCancelled) {
    const qint64 piece = 4 * kBlock;
    Fixture f(2 * piece, piece);
    f.start();
    ScriptedPeer quiet(f.meta, f.content), seed(f.meta, f.content);
    meet(*f.session, quiet, true);
    ASSERT_TRUE(waitUntil([&] { return quiet.requests().size() == 8; }));
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 8; }));
    EXPECT_TRUE(sameRequests(seed.requests(), quiet.requests()));
    EXPECT_EQ(f.session->secondRequests(), 8);
    // The seed answers the first piece: the quiet peer's requests of it are cancelled.
    for (const BlockRequest &r : seed.requests())
        if (r.piece == 0) seed.answer(r);
    ASSERT_TRUE(waitUntil([&] { return quiet.cancels().size() == 4; })) << quiet.cancels().size();
    EXPECT_TRUE(sameRequests(quiet.cancels(), blocksOf(0, 0, 4, piece)));
    EXPECT_EQ(f.session->downloadedBytes(), piece);
    // The quiet peer wakes up and answers everything: its answers of the second piece are taken,
    // those of the first (cancelled) are dropped without counting against it.
    for (const BlockRequest &r : quiet.requests()) quiet.answer(r);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_FALSE(f.session->isBanned(quiet.address()));
}

// A peer that holds requests and sends nothing for kSnubAfter while another sends is snubbed: its
// requests are cancelled and asked of the other at once (not at the end), and it gets no new ones.
TEST(TorrentSession, AQuietPeerIsSnubbedItsRequestsGoToTheOtherAtOnce) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(32 * piece, piece);
    f.start();
    ScriptedPeer quiet(f.meta, f.content), seed(f.meta, f.content);
    meet(*f.session, quiet, true);
    ASSERT_TRUE(waitUntil([&] { return quiet.requests().size() == 16; }));
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    // Both quiet for kSnubAfter: neither is snubbed, as nobody sent meanwhile.
    Clock::advance(TorrentSession::kSnubAfter);
    EXPECT_EQ(f.session->snubs(), 0);
    // The seed sends; the quiet peer, still silent, is snubbed at the next tick.
    seed.answerAll();
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 32; }));
    Clock::advance(TorrentSession::kTickPeriod);
    ASSERT_TRUE(waitUntil([&] { return quiet.cancels().size() == 16; })) << quiet.cancels().size();
    EXPECT_TRUE(sameRequests(quiet.cancels(), quiet.requests()));
    EXPECT_EQ(f.session->snubs(), 1);
    // The seed's next requests are the quiet peer's blocks, before anything further on.
    seed.answerAll();
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() >= 48; }));
    const std::vector<BlockRequest> next(seed.requests().begin() + 32, seed.requests().begin() + 48);
    EXPECT_TRUE(sameRequests(next, quiet.requests()));
    seed.autoAnswer = true;
    seed.answerAll();
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(quiet.requests().size(), 16u) << "no new request for a snubbed peer";
    EXPECT_EQ(seed.requests().size(), 32u * 4) << "every block asked of the seed once";
}

// An honest peer on a slow link needs longer than kSnubAfter for one block (here 8 s, 2 KiB/s over
// TCP): its bytes keep coming, so beside a fast seed it is not snubbed, and its block is taken.
TEST(TorrentSession, ASlowPeerWhoseBlockIsStillArrivingIsNotSnubbed) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(128 * piece, piece);
    f.start();
    ScriptedPeer slow(f.meta, f.content), seed(f.meta, f.content);
    meet(*f.session, slow, true);
    ASSERT_TRUE(waitUntil([&] { return slow.requests().size() == 16; }));
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    const QByteArray message = slow.answerMessage(slow.requests().front());
    const int seconds = 8;
    for (int s = 0; s < seconds; ++s) {
        const qsizetype from = message.size() * s / seconds, to = message.size() * (s + 1) / seconds;
        slow.sendRaw(message.mid(from, to - from));
        ASSERT_TRUE(waitUntil([&] { return inside(*f.session).pieceBytesAt(slow.address()) == Clock::monotonicMs(); }));
        const size_t asked = seed.requests().size();
        seed.answerAll();
        ASSERT_TRUE(waitUntil([&] { return seed.requests().size() > asked; }));
        Clock::advance(TorrentSession::kTickPeriod);
    }
    // Its block is taken, and it is asked for the next one.
    ASSERT_TRUE(waitUntil([&] { return slow.requests().size() > 16; })) << f.session->snubs() << " snubs";
    EXPECT_EQ(f.session->snubs(), 0);
    EXPECT_TRUE(slow.cancels().empty()) << slow.cancels().size() << " cancels";
    EXPECT_EQ(f.session->droppedBlocks(), 0);
    EXPECT_FALSE(f.session->finished());
}

// A peer snubbed while another sends is still asked for the pieces no other peer has: here the other
// has only the first half, and the snubbed seed, answering again, brings the second.
TEST(TorrentSession, ASnubbedPeerIsStillAskedForWhatNoOtherPeerHas) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(16 * piece, piece);
    f.start();
    ScriptedPeer seed(f.meta, f.content), half(f.meta, f.content);
    half.has = [](quint32 i) { return i < 8; };
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    meet(*f.session, half, true);
    ASSERT_TRUE(waitUntil([&] { return half.requests().size() == 16; }));
    Clock::advance(TorrentSession::kTickPeriod);
    half.answerAll();
    // The seed, silent while the other sends, is snubbed; the other takes its blocks.
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 4 * piece; }));
    Clock::advance(TorrentSession::kSnubAfter);
    ASSERT_TRUE(waitUntil([&] { return seed.cancels().size() == 16; })) << seed.cancels().size();
    half.autoAnswer = true;
    half.answerAll();
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 8 * piece; }));
    // Meanwhile the seed was asked for the half only it has; it answers those (not the cancelled
    // ones, whose late answers would lift the snub).
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 32; })) << seed.requests().size();
    seed.autoAnswer = true;
    for (const BlockRequest &r : seed.requests())
        if (r.piece >= 8) seed.answer(r);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << f.session->downloadedBytes() << " bytes";
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(f.session->snubs(), 1);
}

// A snubbed peer gets requests again once no other peer has sent for kSnubAfter: here the peer that
// sent goes silent in turn, and the snubbed one, answering again, brings the rest.
TEST(TorrentSession, ASnubbedPeerIsAskedAgainWhenTheOtherGoesSilentInTurn) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(32 * piece, piece);
    f.start();
    ScriptedPeer first(f.meta, f.content), second(f.meta, f.content);
    meet(*f.session, first, true);
    ASSERT_TRUE(waitUntil([&] { return first.requests().size() == 16; }));
    meet(*f.session, second, true);
    ASSERT_TRUE(waitUntil([&] { return second.requests().size() == 16; }));
    Clock::advance(TorrentSession::kTickPeriod);
    second.answerAll();
    ASSERT_TRUE(waitUntil([&] { return second.requests().size() == 32; }));
    // The first is snubbed; then the second falls silent, and the first would answer again.
    Clock::advance(TorrentSession::kSnubAfter);
    ASSERT_TRUE(waitUntil([&] { return first.cancels().size() == 16; })) << first.cancels().size();
    first.autoAnswer = true;
    Clock::advance(TorrentSession::kSnubAfter);
    ASSERT_TRUE(waitUntil([&] { return first.requests().size() > 16; })) << "the first is asked again";
    Clock::advance(TorrentSession::kTickPeriod);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << f.session->downloadedBytes() << " bytes";
    EXPECT_EQ(f.written(), f.content);
}

// Every block held by two silent peers met before the seed: a torrent of one block, and of one piece
// of four. Once both are snubbed their blocks go to the seed, which sits idle with the pieces; the
// silent peers, though no other peer has sent yet, do not take them back from it.
TEST(TorrentSession, BlocksHeldByTwoSilentPeersGoToAnIdleSeed) {
    for (const qint64 total : {qint64(16384), 4 * kBlock}) {
        SCOPED_TRACE(total);
        VirtualTime time(VirtualTime::Manual);
        Fixture f(total, 4 * kBlock);
        f.start();
        ScriptedPeer first(f.meta, f.content), second(f.meta, f.content), seed(f.meta, f.content);
        meet(*f.session, first, true);
        meet(*f.session, second, true);
        ASSERT_TRUE(waitUntil([&] { return second.requests().size() == first.requests().size(); }));
        seed.autoAnswer = true;
        meet(*f.session, seed, true);
        Clock::advance(TorrentSession::kSnubAfter);
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << f.session->snubs() << " snubs, the seed asked for "
                                                                      << seed.requests().size() << " blocks";
        EXPECT_EQ(f.written(), f.content);
        EXPECT_EQ(seed.requests().size(), size_t((total + kBlock - 1) / kBlock));
        EXPECT_EQ(f.session->snubs(), 2);
    }
}

TEST(TorrentSession, APieceThatCannotBeWrittenEndsTheSessionWithItsText) {
    const qint64 piece = 16 * kBlock;
    Fixture f(piece, piece);
    QDir(f.dir.path()).mkpath("t");
    // The file cannot take a byte.
    FileSizeLimit limit(0);
    ASSERT_TRUE(limit.set());
    f.start();
    ScriptedPeer a(f.meta, f.content);
    a.autoAnswer = true;
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->failure().has_value(); }));
    EXPECT_TRUE(f.session->failure()->startsWith(QStringLiteral("torrent: cannot write "))) << f.session->failure()->toStdString();
    EXPECT_FALSE(f.session->failedOnFullDisk()) << "a file too large is not a full disk";
    EXPECT_TRUE(f.session->stopped());
    EXPECT_FALSE(f.session->finished());
    EXPECT_GE(f.reports, 1);
}

TEST(TorrentSession, StopDuringStartGoesNoFurther) {
    // The tracker answers with a peer, late: the session is stopped while it waits.
    ScriptedPeer *seen = nullptr;
    Fixture f(32768, 32768);
    ScriptedPeer peer(f.meta, f.content);
    seen = &peer;
    const quint16 port = quint16(peer.address().section(':', 1).toUInt());
    TestHttpServer tracker;
    tracker.routePrefix("/", [port](const Request &) {
        QByteArray compact("\x7f\x00\x00\x01", 4);
        compact.append(char(port >> 8)).append(char(port & 0xff));
        Response r = Response::text(200, "d5:peers6:" + compact + "e");
        r.headerDelayMs = 200;
        return r;
    });
    f.meta.trackers = {tracker.url("/announce")};
    f.make();
    auto starting = f.session->start();
    ASSERT_TRUE(waitUntil([&] { return tracker.requests().size() == 1; }));
    f.session->stop();
    runSync(std::move(starting));
    spin(std::chrono::milliseconds(100));
    EXPECT_FALSE(seen->connected()) << "no connection after the stop";
    EXPECT_EQ(f.session->connectingCount(), 0);
    EXPECT_EQ(f.reports, 0) << "stop does not report";
}

// ---- peers that lie, flood or go away ----

namespace {

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

TEST(TorrentSession, OnlyBlocksThatAnswerOurRequestsToThatPeerAreTaken) {
    const qint64 piece = 4 * kBlock;
    Fixture f(4 * piece, piece);
    f.start();
    ScriptedPeer a(f.meta, f.content), b(f.meta, f.content);
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return a.requests().size() == 16; }));
    meet(*f.session, b, false);
    const QByteArray block = f.content.left(kBlock);
    struct Case {
        const char *what;
        ScriptedPeer &from;
        quint32 piece, offset;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"asked of another peer", b, 0, 0, block},
        {"never asked", b, 3, 0, block},
        {"past the last piece", a, 4, 0, block},
        {"inside a block", a, 0, 100, block},
        {"one byte short", a, 0, 0, block.left(kBlock - 1)},
        {"one byte long", a, 0, 0, block + 'x'},
    };
    qint64 dropped = 0;
    for (const Case &c : cases) {
        c.from.sendBlock(c.piece, c.offset, c.bytes);
        ASSERT_TRUE(waitUntil([&] { return f.session->droppedBlocks() == dropped + 1; }, std::chrono::seconds(5))) << c.what;
        ++dropped;
    }
    EXPECT_EQ(f.session->downloadedBytes(), 0);
    EXPECT_EQ(f.session->peerCount(), 2);
    // The honest answers are all taken: the torrent ends whole.
    a.autoAnswer = true;
    a.answerAll();
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(f.session->droppedBlocks(), dropped);
}

TEST(TorrentSession, AFloodOfUnaskedBlocksOfHugePiecesCostsNoMemory) {
    // 8 pieces of 64 MiB: a block of each would begin 512 MiB of piece buffers, eight times the
    // bound below, while the torrent asks for no more free space than a small /tmp has.
    constexpr qint64 kHuge = 64LL * 1024 * 1024;
    constexpr quint32 kPieces = 8;
    BValue info;
    info.set("name", "huge");
    info.set("piece length", kHuge);
    info.set("length", kPieces * kHuge);
    info.set("pieces", QByteArray(kPieces * 20, 'h'));
    Fixture f(kBlock, kBlock);
    f.meta = TorrentMeta::fromInfoDict(Bencode::encode(info), {});
    f.session = TorrentSession::create(f.meta, f.dir.path(), {QStringLiteral("huge")});
    runSync(f.session->start(), std::chrono::seconds(20));
    ScriptedPeer flooder(f.meta, QByteArray());
    meet(*f.session, flooder, false);
    const long before = residentKiB();
    const QByteArray block(kBlock, 'x');
    for (quint32 i = 0; i < kPieces; ++i) flooder.sendBlock(i, 0, block);
    ASSERT_TRUE(waitUntil([&] { return f.session->droppedBlocks() == kPieces; }));
    EXPECT_LT(residentKiB() - before, 64 * 1024) << "KiB more resident";
    EXPECT_EQ(f.session->peerCount(), 1);
}

// A source that sends only bad data is dropped for good: at its first bad piece when another open
// peer has that piece, at its second when it is the only one (its first might be one bad copy on an
// honest seed's disk), with no more than the pieces it had in flight checked.
TEST(TorrentSession, ASourceThatSentOnlyBadDataIsDroppedForGood) {
    const qint64 piece = 4 * kBlock;
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "alone" : "beside a choking peer that has every piece");
        Fixture f(4 * piece, piece);
        f.start();
        ScriptedPeer liar(f.meta, f.content), honest(f.meta, f.content);
        if (!alone) meet(*f.session, honest, false);
        liar.corrupt = [](quint32) { return true; };
        liar.autoAnswer = true;
        meet(*f.session, liar, true);
        ASSERT_TRUE(waitUntil([&] { return f.session->isBanned(liar.address()); }));
        if (alone) {
            EXPECT_GE(f.session->hashFailures(), 2);
            EXPECT_LE(f.session->hashFailures(), 4);
        } else {
            EXPECT_EQ(f.session->hashFailures(), 1);
        }
        ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == (alone ? 0 : 1); }));
        // It is never asked again: not after the longest back-off either.
        const qint64 received = f.session->receivedBytes();
        Clock::advance(std::chrono::minutes(11));
        spin(std::chrono::milliseconds(1500));
        EXPECT_EQ(liar.connections(), 1);
        EXPECT_EQ(f.session->receivedBytes(), received);
        EXPECT_FALSE(f.session->finished());
        // An honest peer brings the rest, the bad pieces included.
        honest.autoAnswer = true;
        if (alone) {
            meet(*f.session, honest, true);
        } else {
            honest.unchoke();
        }
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
        EXPECT_EQ(f.written(), f.content);
    }
}

namespace {

size_t requestsOfPiece(const ScriptedPeer &peer, quint32 piece) {
    return size_t(std::count_if(peer.requests().begin(), peer.requests().end(),
                                [piece](const BlockRequest &r) { return r.piece == piece; }));
}

} // namespace

// A lone seed that spoils one piece once: every other piece comes, the row says that a piece failed
// its check and is fetched again, and the seed is asked again after a few seconds (not after the
// back-off meant for pieces that another peer has).
TEST(TorrentSession, ALoneSeedThatSpoilsOnePieceOnceIsAskedAgainSoon) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(16 * piece, piece);
    f.start();
    ScriptedPeer seed(f.meta, f.content);
    int spoiled = 0;
    seed.corrupt = [&](quint32 i) { return i == 5 && spoiled++ < 4; };
    seed.autoAnswer = true;
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 15 * piece; }))
        << f.session->downloadedBytes() << " bytes, " << f.session->peerCount() << " peers";
    EXPECT_EQ(f.session->hashFailures(), 1);
    EXPECT_FALSE(f.session->isBanned(seed.address()));
    EXPECT_EQ(f.session->trustOf(seed.address()), 15 * TorrentSession::kTrustGood + TorrentSession::kTrustBad);
    // Not asked again before the short wait is over; asked at once when it is.
    const qint64 failedAt = Clock::monotonicMs();
    Clock::advance(TorrentSession::kLoneRetryFirst - TorrentSession::kTickPeriod);
    EXPECT_EQ(f.session->requestsOf(seed.address()).first, 0) << "nothing asked yet";
    Clock::advance(TorrentSession::kTickPeriod);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(VirtualTime::since(failedAt), TorrentSession::kLoneRetryFirst.count());
    // Reported between the bad copy and the good one, never as pieces nobody has.
    EXPECT_TRUE(f.errorsAtReport.contains(TorrentSession::kPieceRefetching)) << f.errorsAtReport.join(',').toStdString();
    EXPECT_FALSE(f.errorsAtReport.contains(TorrentSession::kPiecesUnavailable));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(requestsOfPiece(seed, 5), 8u);
    EXPECT_EQ(f.session->hashFailures(), 1);
    EXPECT_FALSE(f.session->error().has_value());
}

// The same before the seed has sent a good piece: its first bad piece is the only way to that piece,
// so it is asked again (not dropped as a source of bad data): a torrent of one piece, the first
// piece of several, and the short last piece after a bad first one.
TEST(TorrentSession, ALoneSeedWhoseFirstPieceIsSpoiledOnceIsAskedAgain) {
    const qint64 piece = 4 * kBlock;
    struct Case {
        const char *what;
        qint64 total;
        std::vector<quint32> spoiled; // each spoiled once, in this order of arrival
    };
    const Case cases[] = {
        {"a torrent of one small piece", 5000, {0}},
        {"the first of eight pieces", 8 * piece, {0}},
        {"the first, then the short last piece of 24", 23 * piece + 5000, {0, 23}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VirtualTime time;
        Fixture f(c.total, piece);
        f.start();
        ScriptedPeer seed(f.meta, f.content);
        QHash<quint32, int> asked;
        seed.corrupt = [&](quint32 i) {
            return std::find(c.spoiled.begin(), c.spoiled.end(), i) != c.spoiled.end() &&
                   asked[i]++ < int(f.meta.pieceSize(int(i)) + kBlock - 1) / int(kBlock);
        };
        seed.autoAnswer = true;
        meet(*f.session, seed, true);
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << f.session->downloadedBytes() << " bytes, "
                                                                      << f.session->hashFailures() << " bad";
        EXPECT_EQ(f.written(), f.content);
        EXPECT_EQ(f.session->hashFailures(), int(c.spoiled.size()));
        EXPECT_FALSE(f.session->isBanned(seed.address()));
    }
}

// A lone seed whose piece stays bad is asked again after growing waits, and dropped by the trust
// rule once its bad copies outweigh its good pieces.
TEST(TorrentSession, ALoneSeedThatKeepsFailingIsAskedAgainAndDroppedByTrust) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 piece = 4 * kBlock;
    Fixture f(40 * piece, piece);
    f.start();
    ScriptedPeer seed(f.meta, f.content);
    seed.corrupt = [](quint32 i) { return i == 5; };
    seed.autoAnswer = true;
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 39 * piece; }));
    // Asked again after 2, 4, 8 and 16 s: each wait is a tick short of it, then the tick.
    qint64 wait = TorrentSession::kLoneRetryFirst.count();
    for (int failures = 2; failures <= 5; ++failures, wait *= 2) {
        Clock::advance(std::chrono::milliseconds(wait) - TorrentSession::kTickPeriod);
        EXPECT_EQ(f.session->requestsOf(seed.address()).first, 0) << "not asked before its wait";
        Clock::advance(TorrentSession::kTickPeriod);
        ASSERT_TRUE(waitUntil([&] { return f.session->hashFailures() == failures; })) << failures;
    }
    // 39 good pieces, -8 for each bad copy: dropped at the sixth (after 30 s, the longest wait).
    Clock::advance(TorrentSession::kLoneRetryLongest);
    ASSERT_TRUE(waitUntil([&] { return f.session->isBanned(seed.address()); }));
    EXPECT_EQ(f.session->hashFailures(), 6);
    EXPECT_EQ(requestsOfPiece(seed, 5), 6u * 4);
    EXPECT_FALSE(f.session->finished());
}

// A peer that spoils one piece in five of those it sends, beside an honest one: its good pieces do
// not buy it the right to go on wasting a fifth of what it sends, so it is dropped, and the honest
// peer brings the rest.
TEST(TorrentSession, APeerThatSpoilsOnePieceInFiveIsDropped) {
    const qint64 piece = 4 * kBlock;
    Fixture f(60 * piece, piece);
    f.start();
    ScriptedPeer honest(f.meta, f.content), liar(f.meta, f.content);
    QHash<quint32, bool> spoils; // by piece, decided when the liar is first asked for it
    liar.corrupt = [&](quint32 i) {
        if (!spoils.contains(i)) spoils.insert(i, (spoils.size() + 1) % 5 == 0);
        return spoils.value(i);
    };
    liar.autoAnswer = honest.autoAnswer = true;
    meet(*f.session, liar, true);
    meet(*f.session, honest, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_TRUE(f.session->isBanned(liar.address())) << "trust " << f.session->trustOf(liar.address())
                                                     << ", pieces asked of it " << spoils.size();
    EXPECT_FALSE(f.session->isBanned(honest.address()));
}

TEST(TorrentSession, AFailedPieceIsAskedOfAnotherPeerBeforeItsSender) {
    const qint64 piece = 4 * kBlock;
    Fixture f(16 * piece, piece);
    f.start();
    ScriptedPeer a(f.meta, f.content), b(f.meta, f.content);
    a.corrupt = [](quint32 i) { return i == 12; };
    a.autoAnswer = true;
    meet(*f.session, b, false);
    meet(*f.session, a, true);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 15 * piece; }));
    EXPECT_EQ(f.session->hashFailures(), 1);
    EXPECT_FALSE(f.session->isBanned(a.address())) << "its good pieces count for it";
    // b, unchoking now, is asked for the piece; a is not, not even once its back-off is over.
    b.unchoke();
    ASSERT_TRUE(waitUntil([&] { return requestsOfPiece(b, 12) == 4; }));
    Clock::advance(TorrentSession::kBadPieceRetryFirst + std::chrono::seconds(1));
    spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(requestsOfPiece(a, 12), 4u);
    b.autoAnswer = true;
    b.answerAll();
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_EQ(requestsOfPiece(a, 12), 4u);
    EXPECT_EQ(requestsOfPiece(b, 12), 4u);
    EXPECT_FALSE(f.session->isBanned(a.address()));
}

TEST(TorrentSession, APeerThatFloodsUnaskedBlocksIsDroppedPastASmallAllowance) {
    const qint64 piece = 4 * kBlock;
    Fixture f(4 * piece, piece);
    f.start();
    ScriptedPeer flooder(f.meta, f.content), honest(f.meta, f.content);
    meet(*f.session, flooder, false);
    meet(*f.session, honest, false);
    const QByteArray block = f.content.left(kBlock);
    // A few late blocks are forgiven...
    for (int i = 0; i < 8; ++i) flooder.sendBlock(0, 0, block);
    ASSERT_TRUE(waitUntil([&] { return f.session->droppedBlocks() == 8; }));
    EXPECT_EQ(f.session->peerCount(), 2);
    // ...a stream of them is not.
    for (int i = 0; i < 400; ++i) flooder.sendBlock(quint32(i % 4), 0, block);
    ASSERT_TRUE(waitUntil([&] { return f.session->isBanned(flooder.address()); }, std::chrono::seconds(10)))
        << f.session->droppedBlocks() << " dropped";
    EXPECT_LE(f.session->droppedBlocks(), 8 + TorrentSession::kRequestsPerPeer + TorrentSession::kUnaskedAllowance + 1);
    ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 1; }));
    honest.autoAnswer = true;
    honest.unchoke();
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
    EXPECT_FALSE(f.session->isBanned(honest.address()));
}

TEST(TorrentSession, APeerThatSharedBadPiecesIsFoundAndTheHonestOneKept) {
    // Pieces of 20 blocks: the first is shared, 16 blocks from the honest peer and 4 from the liar
    // (see TwoPeersShareTheFirstPieceBeforeTheSecondIsAsked).
    const qint64 piece = 20 * kBlock;
    struct Case {
        const char *what;
        std::function<bool(quint32)> corrupt;
    };
    const Case cases[] = {
        {"every piece bad", [](quint32) { return true; }},
        // Its pieces alone are good: only the comparison of the shared piece's blocks with the
        // good copy gives it away.
        {"the shared piece bad", [](quint32 i) { return i == 0; }},
    };
    for (const Case &c : cases) {
        Fixture f(8 * piece, piece);
        f.start();
        ScriptedPeer honest(f.meta, f.content), liar(f.meta, f.content);
        liar.corrupt = c.corrupt;
        meet(*f.session, honest, true);
        ASSERT_TRUE(waitUntil([&] { return honest.requests().size() == 16; }));
        meet(*f.session, liar, true);
        ASSERT_TRUE(waitUntil([&] { return liar.requests().size() == 16; }));
        liar.autoAnswer = honest.autoAnswer = true;
        liar.answerAll();
        honest.answerAll();
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); })) << c.what;
        EXPECT_EQ(f.written(), f.content) << c.what;
        EXPECT_TRUE(f.session->isBanned(liar.address())) << c.what;
        EXPECT_FALSE(f.session->isBanned(honest.address())) << c.what;
        EXPECT_LE(f.session->receivedBytes(), 2 * f.content.size()) << c.what;
    }
}

TEST(TorrentSession, ASeedThatComesBackIsUsedAgainAfterItsBackOff) {
    const qint64 piece = 4 * kBlock;
    Fixture f(8 * piece, piece);
    f.start();
    ScriptedPeer seed(f.meta, f.content);
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    for (int i = 0; i < 8; ++i) seed.answer(seed.requests()[size_t(i)]);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 2 * piece; }));
    // Gone, and its port refuses: the address waits 30 s (shorter for a peer that gave blocks)...
    seed.goAway();
    ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 0; }));
    spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(f.session->connectingCount(), 0) << "not tried again at once";
    EXPECT_EQ(f.session->failedCount(), 1);
    // ...then is tried: refused again (over uTP too, which takes a few seconds), it waits 60 s more.
    Clock::advance(std::chrono::seconds(31));
    ASSERT_TRUE(waitUntil([&] { return f.session->connectingCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return f.session->connectingCount() == 0; }));
    EXPECT_EQ(f.session->failedCount(), 1);
    ASSERT_TRUE(seed.comeBack());
    Clock::advance(std::chrono::seconds(31));
    spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(seed.connections(), 1) << "still waiting out its back-off";
    Clock::advance(std::chrono::seconds(31));
    ASSERT_TRUE(waitUntil([&] { return seed.gotHandshake(); }));
    EXPECT_EQ(seed.connections(), 2);
    seed.autoAnswer = true;
    seed.greet();
    seed.unchoke();
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
    EXPECT_EQ(f.written(), f.content);
}

TEST(TorrentSession, ASeedThatComesBackIsTriedAtOnceWhenTheTrackerOrTheDhtListsItAgain) {
    const qint64 piece = 4 * kBlock;
    for (const bool byTracker : {true, false}) {
        SCOPED_TRACE(byTracker ? "tracker" : "DHT");
        Fixture f(8 * piece, piece);
        ScriptedPeer seed(f.meta, f.content);
        const quint16 port = quint16(seed.address().section(':', 1).toUInt());
        TestHttpServer tracker;
        tracker.routePrefix("/", [port](const Request &) {
            QByteArray compact("\x7f\x00\x00\x01", 4);
            compact.append(char(port >> 8)).append(char(port & 0xff));
            return Response::text(200, "d8:intervali60e5:peers6:" + compact + "e");
        });
        if (byTracker) f.meta.trackers = {tracker.url("/announce")};
        f.start();
        if (!byTracker) f.session->addPeers({seed.address()});
        ASSERT_TRUE(waitUntil([&] { return seed.gotHandshake(); }));
        seed.greet();
        ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 1; }));
        seed.unchoke();
        ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
        for (int i = 0; i < 8; ++i) seed.answer(seed.requests()[size_t(i)]);
        ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 2 * piece; }));
        // Gone; its next attempt (after 30 s) is refused, and it would wait 60 s more.
        seed.goAway();
        ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 0; }));
        Clock::advance(std::chrono::seconds(31));
        ASSERT_TRUE(waitUntil([&] { return f.session->connectingCount() == 1; }));
        ASSERT_TRUE(waitUntil([&] { return f.session->connectingCount() == 0; }));
        ASSERT_TRUE(seed.comeBack());
        spin(std::chrono::milliseconds(1200));
        EXPECT_EQ(seed.connections(), 1) << "still in its back-off";
        // Listed again: tried at once.
        if (byTracker) runSync(inside(*f.session).announceRound());
        else f.session->addPeers({seed.address()});
        ASSERT_TRUE(waitUntil([&] { return seed.gotHandshake(); }, std::chrono::seconds(5)));
        EXPECT_EQ(seed.connections(), 2);
        seed.autoAnswer = true;
        seed.greet();
        seed.unchoke();
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }));
        EXPECT_EQ(f.written(), f.content);
    }
}

TEST(TorrentSession, TheFirstVerifiedPiecesReachTheResumeFileAtOnce) {
    const qint64 piece = 4 * kBlock;
    Fixture f(8 * piece, piece);
    f.start();
    const QString resume = f.dir.filePath("." + f.meta.infoHash.hex() + ".resume");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(resume); })) << "written at the start";
    EXPECT_EQ(readFile(resume), QByteArray(1, '\0'));
    ScriptedPeer seed(f.meta, f.content);
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    // The first piece is written at once, the next three as soon as half a second has passed,
    // without waiting for a further piece or for three seconds.
    for (int i = 0; i < 4; ++i) seed.answer(seed.requests()[size_t(i)]);
    ASSERT_TRUE(waitUntil([&] { return readFile(resume) == QByteArray("\x80", 1); }));
    for (int i = 4; i < 16; ++i) seed.answer(seed.requests()[size_t(i)]);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 4 * piece; }));
    Clock::advance(std::chrono::milliseconds(600));
    ASSERT_TRUE(waitUntil([&] { return readFile(resume) == QByteArray("\xf0", 1); }, std::chrono::seconds(5)));
}

TEST(TorrentSession, RequestsInFlightFollowThePeersRateUpToWhatItTakes) {
    const qint64 piece = 64 * kBlock;
    struct Case {
        int reqq;     // 0: none given
        size_t most;  // the most requests the peer sees in flight
        int pieces;
    };
    const Case cases[] = {{40, 40, 64}, {0, 250, 64}, {8, 8, 12}};
    for (const Case &c : cases) {
        Fixture f(c.pieces * piece, piece);
        f.start();
        ScriptedPeer seed(f.meta, f.content);
        f.session->addPeers({seed.address()});
        ASSERT_TRUE(waitUntil([&] { return seed.gotHandshake(); }));
        seed.greet(c.reqq);
        ASSERT_TRUE(waitUntil([&] { return f.session->peerCount() == 1; }));
        seed.unchoke();
        // Answers in rounds: whatever is in flight, every 10 ms.
        size_t most = 0;
        QTimer rounds;
        QObject::connect(&rounds, &QTimer::timeout, [&] {
            most = std::max(most, seed.pending());
            seed.answerAll();
        });
        rounds.start(10);
        ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }, std::chrono::seconds(30))) << c.reqq;
        EXPECT_EQ(most, c.most) << c.reqq;
        EXPECT_EQ(f.written(), f.content);
    }
}

TEST(TorrentSession, ARequestThePeerDroppedIsAskedAgainAtTheEndNotAfter120Seconds) {
    const qint64 piece = 4 * kBlock;
    Fixture f(4 * piece, piece);
    f.start();
    ScriptedPeer seed(f.meta, f.content);
    meet(*f.session, seed, true);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 16; }));
    // The seed answers every request but one, as if it never got that one.
    const BlockRequest dropped = seed.requests()[5];
    for (const BlockRequest &r : seed.requests())
        if (!(r == dropped)) seed.answer(r);
    ASSERT_TRUE(waitUntil([&] { return f.session->downloadedBytes() == 3 * piece; }));
    spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(seed.requests().size(), 16u) << "not at once";
    // A few seconds on, with nothing else left to ask, it is asked again.
    Clock::advance(TorrentSession::kLostAfter);
    ASSERT_TRUE(waitUntil([&] { return seed.requests().size() == 17; }, std::chrono::seconds(5)));
    EXPECT_EQ(seed.requests().back(), dropped);
    seed.answer(seed.requests().back());
    ASSERT_TRUE(waitUntil([&] { return f.session->finished(); }, std::chrono::seconds(5)));
    EXPECT_EQ(f.written(), f.content);
}
