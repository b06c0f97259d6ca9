#include "services/torrent/utp.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "utp_fixtures.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

class Utp : public ::testing::Test {
protected:
    void TearDown() override { Clock::reset(); }

    // Connects to the scripted peer, which answers the SYN with a STATE of sequence number `seq`.
    std::shared_ptr<UtpConnection> connectAnswered(quint16 seq, QByteArray *syn = nullptr) {
        auto out = std::make_shared<UtpOutcome>();
        utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), out);
        const QByteArray first = peer.next();
        EXPECT_EQ(first.size(), 20);
        if (first.size() < 20) return nullptr;
        if (syn) *syn = first;
        peer.send(utpPacket(2, rd16(first, 2), seq, 1));
        EXPECT_TRUE(waitUntil([&]() { return out->done; }));
        EXPECT_EQ(out->error, QString());
        return out->connection;
    }

    struct Received {
        QByteArray bytes;
        bool ended = false;
    };
    std::shared_ptr<Received> collect(const std::shared_ptr<UtpConnection> &c) {
        auto r = std::make_shared<Received>();
        c->stream().listen([r](const QByteArray &b) { r->bytes += b; }, {}, [r]() { r->ended = true; });
        return r;
    }

    UtpMultiplexer mux;
    ScriptedUdpPeer peer;
    bool started = mux.start();
};

} // namespace

TEST_F(Utp, SynStateReorderSelectiveAckAndData) {
    ASSERT_TRUE(started);
    QByteArray syn;
    auto c = connectAnswered(7000, &syn);
    ASSERT_TRUE(c);

    // The SYN: type 4 and version 1, our receive id, seq 1, nothing acked, the fixed window.
    EXPECT_EQ(quint8(syn[0]), 0x41);
    EXPECT_EQ(quint8(syn[1]), 0);
    EXPECT_EQ(rd16(syn, 2), c->recvId());
    EXPECT_NE(c->recvId(), 0);
    EXPECT_EQ(rd32(syn, 8), 0u);
    EXPECT_EQ(rd32(syn, 12), 0x00100000u);
    EXPECT_EQ(rd16(syn, 16), 1);
    EXPECT_EQ(rd16(syn, 18), 0);
    EXPECT_EQ(c->sendId(), quint16(c->recvId() + 1));
    auto got = collect(c);

    // 7001 ahead of 7000: held, and acked selectively (bit 0 = ackNr + 2).
    peer.send(utpPacket(0, c->recvId(), 7001, 1, "world"));
    QByteArray state = peer.next();
    ASSERT_EQ(state.size(), 26);
    EXPECT_EQ(quint8(state[0]), 0x21);
    EXPECT_EQ(quint8(state[1]), 1);
    EXPECT_EQ(rd16(state, 2), c->sendId());
    EXPECT_EQ(rd16(state, 16), 2);
    EXPECT_EQ(rd16(state, 18), 6999);
    EXPECT_NE(rd32(state, 8), 0u) << "timestamp difference once a packet has arrived";
    EXPECT_EQ(state.mid(20), QByteArray("\x00\x04\x01\x00\x00\x00", 6));
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(got->bytes, QByteArray());

    // 7000 fills the gap: both delivered in order, plain ack of 7001.
    peer.send(utpPacket(0, c->recvId(), 7000, 1, "hello "));
    state = peer.next();
    ASSERT_EQ(state.size(), 20);
    EXPECT_EQ(rd16(state, 18), 7001);
    ASSERT_TRUE(waitUntil([&]() { return got->bytes.size() == 11; }));
    EXPECT_EQ(got->bytes, QByteArray("hello world"));

    // A duplicate is acked as things stand and not delivered again.
    peer.send(utpPacket(0, c->recvId(), 7000, 1, "hello "));
    EXPECT_EQ(rd16(peer.next(), 18), 7001);

    // 3000 bytes go out as 1200, 1200 and 600 with consecutive sequence numbers.
    QByteArray payload(3000, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    c->add(payload);
    QByteArray sent;
    for (int i = 0; i < 3; ++i) {
        const QByteArray d = peer.next();
        ASSERT_GE(d.size(), 20);
        EXPECT_EQ(quint8(d[0]), 0x01);
        EXPECT_EQ(rd16(d, 2), c->sendId());
        EXPECT_EQ(rd16(d, 16), 2 + i);
        EXPECT_EQ(rd16(d, 18), 7001);
        EXPECT_EQ(d.size() - 20, i < 2 ? 1200 : 600);
        sent += d.mid(20);
    }
    EXPECT_EQ(sent, payload);

    // A FIN with payload in order: the payload, then the end of the stream.
    peer.send(utpPacket(2, c->recvId(), 7001, 4));
    peer.send(utpPacket(1, c->recvId(), 7002, 4, "bye"));
    ASSERT_TRUE(waitUntil([&]() { return got->ended; }));
    EXPECT_EQ(got->bytes, QByteArray("hello worldbye"));
    EXPECT_TRUE(c->isClosed());
}

TEST_F(Utp, FinAfterAGapWaitsForTheMissingData) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(100);
    ASSERT_TRUE(c);
    auto got = collect(c);
    peer.send(utpPacket(1, c->recvId(), 101, 1, "end"));
    EXPECT_EQ(rd16(peer.next(), 18), 99);
    spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(got->ended);
    peer.send(utpPacket(0, c->recvId(), 100, 1, "the "));
    ASSERT_TRUE(waitUntil([&]() { return got->ended; }));
    EXPECT_EQ(got->bytes, QByteArray("the end"));
}

TEST_F(Utp, ResetEndsTheStreamAtOnce) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(500);
    ASSERT_TRUE(c);
    auto got = collect(c);
    peer.send(utpPacket(3, c->recvId(), 500, 1));
    ASSERT_TRUE(waitUntil([&]() { return got->ended; }));
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(got->bytes, QByteArray());
    // Closed: nothing goes out any more.
    c->add("late");
    c->close();
    EXPECT_EQ(peer.next(std::chrono::milliseconds(50)), QByteArray());
}

TEST_F(Utp, ResetAnsweringTheSynFailsTheConnect) {
    ASSERT_TRUE(started);
    auto out = std::make_shared<UtpOutcome>();
    utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), out);
    const QByteArray syn = peer.next();
    ASSERT_EQ(syn.size(), 20);
    peer.send(utpPacket(3, rd16(syn, 2), 1, 1));
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    EXPECT_EQ(out->error, QStringLiteral("utp: closed"));
}

TEST_F(Utp, UnansweredSynIsResentAndTheConnectFailsBeforeItsLimit) {
    ASSERT_TRUE(started);
    // On the test's clock the resend checks (every 500 ms) and the 8 s limit keep their order.
    test::VirtualTime time;
    const qint64 began = Clock::monotonicMs();
    auto out = std::make_shared<UtpOutcome>();
    utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), out);
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    // Six resends of the SYN, then the teardown: "closed", not the 8 s time-out.
    EXPECT_EQ(out->error, QStringLiteral("utp: closed"));
    EXPECT_LT(Clock::monotonicMs() - began, 8000);
    spin(std::chrono::milliseconds(20));
    ASSERT_EQ(peer.received.size(), 7u);
    for (const QByteArray &d : peer.received) {
        EXPECT_EQ(d.size(), 20);
        EXPECT_EQ(d.left(4), peer.received.front().left(4));
        EXPECT_EQ(rd16(d, 16), 1);
    }
}

TEST_F(Utp, ResendsCarryTheCurrentAckAndStopAtThePeersAck) {
    ASSERT_TRUE(started);
    test::VirtualTime time; // the resend checks run on the test's clock
    auto c = connectAnswered(10);
    ASSERT_TRUE(c);
    c->add("ping");
    const QByteArray first = peer.next();
    EXPECT_EQ(rd16(first, 18), 9);
    // Data from the peer meanwhile: acked by a STATE, and the resend acks it too.
    peer.send(utpPacket(0, c->recvId(), 10, 1, "x"));
    const QByteArray state = peer.next();
    EXPECT_EQ(quint8(state[0]), 0x21);
    const QByteArray again = peer.next();
    ASSERT_EQ(again.size(), first.size());
    EXPECT_EQ(again.left(4), first.left(4));
    EXPECT_EQ(again.mid(16, 2), first.mid(16, 2));
    EXPECT_EQ(again.mid(20), QByteArray("ping"));
    EXPECT_EQ(rd16(again, 18), 10) << "a resend acks what arrived since";
    peer.send(utpPacket(2, c->recvId(), 11, rd16(first, 16)));
    spin(std::chrono::milliseconds(30));
    peer.received.clear();
    const qint64 acked = Clock::monotonicMs();
    ASSERT_TRUE(waitUntil([&]() { return test::VirtualTime::since(acked) >= 5000; }));
    // The peer, quiet since, hears our ack again a few times (STATE), but "ping" goes no more.
    for (const QByteArray &d : peer.received) EXPECT_EQ(quint8(d[0]), 0x21);
    EXPECT_FALSE(c->isClosed());
}

TEST_F(Utp, DatagramsFromAnotherPortAreIgnored) {
    ASSERT_TRUE(started);
    auto out = std::make_shared<UtpOutcome>();
    utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), out);
    const QByteArray syn = peer.next();
    ASSERT_EQ(syn.size(), 20);
    const quint16 id = rd16(syn, 2);

    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    stranger.writeDatagram(utpPacket(2, id, 9000, 1), QHostAddress::LocalHost, peer.from);
    spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(out->done);

    peer.send(utpPacket(2, id, 300, 1));
    ASSERT_TRUE(waitUntil([&]() { return out->done; }));
    ASSERT_TRUE(out->connection);
    auto got = collect(out->connection);
    stranger.writeDatagram(utpPacket(3, id, 300, 1), QHostAddress::LocalHost, peer.from);
    stranger.writeDatagram(utpPacket(0, id, 300, 1, "forged"), QHostAddress::LocalHost, peer.from);
    peer.send(utpPacket(0, id, 300, 1, "real"));
    ASSERT_TRUE(waitUntil([&]() { return got->bytes.size() >= 4; }));
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(got->bytes, QByteArray("real"));
    EXPECT_FALSE(out->connection->isClosed());
}

TEST_F(Utp, ConnectFailures) {
    UtpMultiplexer unstarted;
    struct Case {
        UtpMultiplexer *mux;
        QString host;
        QString error;
    };
    const Case cases[] = {
        {&unstarted, "127.0.0.1", "utp: multiplexer not started"},
        {&mux, "localhost", "utp: bad host localhost"},
        {&mux, "example.org", "utp: bad host example.org"},
    };
    for (const Case &c : cases) {
        auto out = std::make_shared<UtpOutcome>();
        utpConnectInto(c.mux, c.host, 6881, out);
        ASSERT_TRUE(waitUntil([&]() { return out->done; }));
        EXPECT_EQ(out->error, c.error);
    }
    // Stopping fails a connect that is waiting, and later connects.
    auto waiting = std::make_shared<UtpOutcome>();
    utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), waiting);
    ASSERT_EQ(peer.next().size(), 20);
    mux.stop();
    ASSERT_TRUE(waitUntil([&]() { return waiting->done; }));
    EXPECT_EQ(waiting->error, QStringLiteral("utp: closed"));
    auto after = std::make_shared<UtpOutcome>();
    utpConnectInto(&mux, QStringLiteral("127.0.0.1"), peer.port(), after);
    ASSERT_TRUE(waitUntil([&]() { return after->done; }));
    EXPECT_EQ(after->error, QStringLiteral("utp: multiplexer not started"));
}

TEST_F(Utp, CloseSendsOneFin) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(42);
    ASSERT_TRUE(c);
    auto got = collect(c);
    c->close();
    const QByteArray fin = peer.next();
    ASSERT_EQ(fin.size(), 20);
    EXPECT_EQ(quint8(fin[0]), 0x11);
    EXPECT_EQ(rd16(fin, 2), c->sendId());
    EXPECT_EQ(rd16(fin, 16), 2);
    EXPECT_EQ(rd16(fin, 18), 41);
    ASSERT_TRUE(waitUntil([&]() { return got->ended; }));
    EXPECT_EQ(peer.next(std::chrono::milliseconds(50)), QByteArray());
}

// What a fast peer costs: the datagrams waiting on the socket are one batch, given to the reader at
// once and acked once; bytes handed over in one turn share packets.
TEST_F(Utp, ABatchOfDatagramsIsReadAtOnceAndAckedOnce) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(1000);
    ASSERT_TRUE(c);
    int chunks = 0;
    QByteArray bytes;
    c->stream().listen([&](const QByteArray &b) {
        ++chunks;
        bytes += b;
    });
    // Ten packets in order, and one ahead (1012, with 1011 missing): all on the socket before our
    // side runs.
    for (int i = 0; i < 10; ++i) peer.send(utpPacket(0, c->recvId(), quint16(1000 + i), 1, QByteArray(1200, char('a' + i))));
    peer.send(utpPacket(0, c->recvId(), 1011, 1, "later"));
    ASSERT_TRUE(waitUntil([&]() { return bytes.size() == 12000; }));
    EXPECT_EQ(chunks, 1) << "one delivery for the batch";
    const QByteArray state = peer.next();
    ASSERT_EQ(state.size(), 26);
    EXPECT_EQ(quint8(state[0]), 0x21);
    EXPECT_EQ(rd16(state, 18), 1009) << "one ack for all";
    EXPECT_EQ(state.mid(20), QByteArray("\x00\x04\x01\x00\x00\x00", 6)) << "the one ahead, selectively";
    EXPECT_TRUE(peer.next(std::chrono::milliseconds(100)).isEmpty()) << "and no other";

    // Three small writes in one turn: one DATA packet.
    c->add("one ");
    c->add("two ");
    c->add("three");
    const QByteArray data = peer.next();
    EXPECT_EQ(quint8(data[0]), 0x01);
    EXPECT_EQ(data.mid(20), QByteArray("one two three"));
    EXPECT_TRUE(peer.next(std::chrono::milliseconds(100)).isEmpty());
}

// The ack of what arrived waits for the reader's turn: an answer of the reader carries it, and no
// STATE of its own goes out.
TEST_F(Utp, TheReadersAnswerCarriesTheAckOfWhatItAnswers) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(3000);
    ASSERT_TRUE(c);
    QByteArray bytes;
    c->stream().listen([&](const QByteArray &b) {
        bytes += b;
        if (bytes == "request one, request two") c->add("answer");
    });
    peer.send(utpPacket(0, c->recvId(), 3000, 1, "request one, "));
    peer.send(utpPacket(0, c->recvId(), 3001, 1, "request two"));
    const QByteArray answer = peer.next();
    ASSERT_GE(answer.size(), 20);
    EXPECT_EQ(quint8(answer[0]), 0x01) << "DATA, no STATE before it";
    EXPECT_EQ(rd16(answer, 18), 3001) << "acks both";
    EXPECT_EQ(answer.mid(20), QByteArray("answer"));
    EXPECT_TRUE(peer.next(std::chrono::milliseconds(100)).isEmpty()) << "and nothing else";
    EXPECT_EQ(bytes, QByteArray("request one, request two"));
}

// A wake-up of the socket is one turn of the event loop: what it read reaches the reader, and the
// reader's answer with the ack goes out, before the loop waits again. A call queued for a later turn
// (to hand the bytes over, or to flush) would cost a second pass of the loop for every wake-up.
TEST_F(Utp, AWakeUpIsHandledInOneTurnOfTheLoop) {
    ASSERT_TRUE(started);
    test::VirtualTime time(test::VirtualTime::Manual);
    auto c = connectAnswered(3000);
    ASSERT_TRUE(c);
    QByteArray bytes;
    c->stream().listen([&](const QByteArray &b) {
        bytes += b;
        if (bytes == "request") c->add("answer");
    });
    // Let the listen's own first delivery (from the event loop) pass.
    QCoreApplication::processEvents();
    struct QueuedCalls : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            if (event->type() == QEvent::MetaCall) ++count;
            return false;
        }
    } queued;
    QCoreApplication::instance()->installEventFilter(&queued);
    const qint64 wakeups = mux.wakeups();
    peer.send(utpPacket(0, c->recvId(), 3000, 1, "request"));
    const QByteArray answer = peer.next();
    QCoreApplication::instance()->removeEventFilter(&queued);
    ASSERT_GE(answer.size(), 20);
    EXPECT_EQ(quint8(answer[0]), 0x01);
    EXPECT_EQ(rd16(answer, 18), 3000) << "the answer acks the request";
    EXPECT_EQ(answer.mid(20), QByteArray("answer"));
    EXPECT_EQ(mux.wakeups(), wakeups + 1);
    EXPECT_EQ(queued.count, 0) << "nothing left for a later turn";
}

// While packets wait ahead of a gap, the reader's answer does not stand in for the STATE: the peer
// gets the selective ack that shows it what to resend, and not only after its timeout.
TEST_F(Utp, TheReadersAnswerLeavesTheSelectiveAckOfAGap) {
    ASSERT_TRUE(started);
    auto c = connectAnswered(4000);
    ASSERT_TRUE(c);
    QByteArray bytes;
    c->stream().listen([&](const QByteArray &b) {
        bytes += b;
        if (bytes == "request one") c->add("answer");
    });
    // 4001 is lost on the way; 4002 comes.
    peer.send(utpPacket(0, c->recvId(), 4000, 1, "request one"));
    peer.send(utpPacket(0, c->recvId(), 4002, 1, "later"));
    const QByteArray answer = peer.next();
    ASSERT_GE(answer.size(), 20);
    EXPECT_EQ(quint8(answer[0]), 0x01);
    EXPECT_EQ(rd16(answer, 18), 4000);
    EXPECT_EQ(answer.right(6), QByteArray("answer"));
    const QByteArray state = peer.next();
    ASSERT_EQ(state.size(), 26) << "a STATE with a selective ack";
    EXPECT_EQ(quint8(state[0]), 0x21);
    EXPECT_EQ(rd16(state, 18), 4000);
    EXPECT_EQ(state.mid(20), QByteArray("\x00\x04\x01\x00\x00\x00", 6)) << "4002 received";
}

// A packet the peer's acks show lost goes again at once, not after the 1 s check.
TEST_F(Utp, ALostPacketGoesAgainAtTheThirdSignOfItsLoss) {
    ASSERT_TRUE(started);
    enum Sign { selectiveAck, duplicateAcks };
    for (const Sign sign : {selectiveAck, duplicateAcks}) {
        SCOPED_TRACE(int(sign));
        // Time stands still until the test moves it: a packet sent again before that was sent
        // for the signs of its loss, not by the check.
        test::VirtualTime time(test::VirtualTime::Manual);
        peer.received.clear();
        auto c = connectAnswered(500);
        ASSERT_TRUE(c);
        // Four packets (2 to 5); the peer "lost" the first.
        c->add(QByteArray(4 * 1200, 'x'));
        for (int i = 0; i < 4; ++i) ASSERT_EQ(peer.next().size(), 1220);
        if (sign == selectiveAck) {
            // ack 1 (the SYN), and 3, 4, 5 acked selectively (bits 0 to 2 stand for 3 to 5).
            QByteArray sack = utpPacket(2, c->recvId(), 500, 1) + QByteArray("\x00\x04\x07\x00\x00\x00", 6);
            sack[1] = 1;
            peer.send(sack);
        } else {
            for (int i = 0; i < 3; ++i) peer.send(utpPacket(2, c->recvId(), 500, 1));
        }
        const QByteArray again = peer.next();
        ASSERT_EQ(again.size(), 1220) << "sent again before the 1 s check";
        EXPECT_EQ(rd16(again, 16), 2);
        EXPECT_EQ(c->fastResends(), 1);
        // Once: further signs wait for the check.
        for (int i = 0; i < 3; ++i) peer.send(utpPacket(2, c->recvId(), 500, 1));
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(c->fastResends(), 1);
        if (sign == selectiveAck) {
            // The packets the peer acked selectively are not sent again at the 1 s check; the
            // lost one is.
            peer.received.clear();
            Clock::advance(std::chrono::seconds(1));
            const QByteArray check = peer.next();
            ASSERT_EQ(check.size(), 1220);
            EXPECT_EQ(rd16(check, 16), 2);
            spin(std::chrono::milliseconds(50));
            for (const QByteArray &d : peer.received) {
                if (quint8(d[0]) >> 4 == 0) {
                    EXPECT_EQ(rd16(d, 16), 2) << "only the lost one";
                }
            }
        }
        c->close();
        spin(std::chrono::milliseconds(20));
    }
}

// A peer that goes quiet hears our ack again, with what waits ahead of a gap, a few times a
// second apart: its resend or our ack of it may have been lost, and a sender that times out
// again and again without an ack drops the connection without a word.
TEST_F(Utp, APeerGoneQuietHearsTheAckAgain) {
    ASSERT_TRUE(started);
    test::VirtualTime time(test::VirtualTime::Manual);
    auto c = connectAnswered(6000);
    ASSERT_TRUE(c);
    auto r = collect(c);
    // 6001 is lost on the way; 6002 comes.
    peer.send(utpPacket(0, c->recvId(), 6000, 1, "a"));
    peer.send(utpPacket(0, c->recvId(), 6002, 1, "c"));
    const QByteArray first = peer.next();
    ASSERT_EQ(first.size(), 26);
    const QByteArray gapAck("\x00\x04\x01\x00\x00\x00", 6);
    EXPECT_EQ(first.mid(20), gapAck);
    // What a timer sends goes out with the flush it posts: handled by the time the posted events are.
    auto sentAfter = [&](std::chrono::milliseconds by) {
        Clock::advance(by);
        QCoreApplication::processEvents();
        return mux.datagramsSent();
    };
    const qint64 sent = mux.datagramsSent();
    EXPECT_EQ(sentAfter(std::chrono::milliseconds(900)), sent) << "not while the peer was quiet less than a second";
    for (int i = 0; i < UtpConnection::kQuietAcks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sentAfter(UtpConnection::kQuietAckAfter), sent + i + 1);
        const QByteArray again = peer.next();
        ASSERT_EQ(again.size(), 26);
        EXPECT_EQ(quint8(again[0]), 0x21) << "a STATE";
        EXPECT_EQ(rd16(again, 18), 6000);
        EXPECT_EQ(again.mid(20), gapAck) << "with the gap";
    }
    EXPECT_EQ(sentAfter(UtpConnection::kQuietAckAfter * 3), sent + UtpConnection::kQuietAcks)
        << "then no more until the peer sends again";

    // The peer's resend comes: acked at once; quiet again, the new ack goes again.
    peer.send(utpPacket(0, c->recvId(), 6001, 1, "b"));
    const QByteArray filled = peer.next();
    ASSERT_EQ(filled.size(), 20);
    EXPECT_EQ(rd16(filled, 18), 6002);
    ASSERT_TRUE(waitUntil([&]() { return r->bytes == "abc"; }));
    Clock::advance(UtpConnection::kQuietAckAfter + std::chrono::milliseconds(500));
    const QByteArray quiet = peer.next();
    ASSERT_EQ(quiet.size(), 20);
    EXPECT_EQ(rd16(quiet, 18), 6002);
    c->close();
}

// A peer that leaves a gap open and says nothing more is gone: the stream ends (with what came in
// order), rather than waiting for good; a quiet peer with no gap is only idle.
TEST_F(Utp, APeerThatLeavesAGapOpenAndFallsSilentIsGone) {
    ASSERT_TRUE(started);
    test::VirtualTime time(test::VirtualTime::Manual);
    auto idle = connectAnswered(100);
    ASSERT_TRUE(idle);
    auto c = connectAnswered(7000);
    ASSERT_TRUE(c);
    auto r = collect(c);
    peer.send(utpPacket(0, c->recvId(), 7000, 1, "a"));
    peer.send(utpPacket(0, c->recvId(), 7002, 1, "c"));
    ASSERT_TRUE(waitUntil([&]() { return r->bytes == "a"; }));
    ASSERT_TRUE(waitUntil([&]() { return c->reorderBytes() == 1; }));
    Clock::advance(UtpConnection::kGapGoneAfter - std::chrono::milliseconds(500));
    EXPECT_FALSE(c->isClosed());
    Clock::advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(c->isClosed());
    ASSERT_TRUE(waitUntil([&]() { return r->ended; }));
    EXPECT_EQ(r->bytes, QByteArray("a"));
    EXPECT_FALSE(idle->isClosed()) << "no gap: only idle";
    idle->close();
}

TEST(UtpHeader, ParsesAndSkipsExtensions) {
    QByteArray sack = utpPacket(0, 5, 6, 7);
    sack[1] = 1;
    sack += QByteArray("\x00\x04\xff\xff\xff\xff", 6) + "data";
    const auto h = UtpHeader::parse(sack);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, 0);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->connectionId, 5);
    EXPECT_EQ(h->seq, 6);
    EXPECT_EQ(h->ack, 7);
    EXPECT_EQ(sack.mid(h->payloadOffset), QByteArray("data"));
    // An extension running past the datagram leaves no payload; a short datagram is no packet.
    QByteArray overrun = utpPacket(0, 5, 6, 7) + QByteArray("\x00\xff", 2);
    overrun[1] = 1;
    EXPECT_EQ(UtpHeader::parse(overrun)->payloadOffset, overrun.size());
    EXPECT_FALSE(UtpHeader::parse(QByteArray(19, '\0')));
}
