/*
 * Drives the chunked download engine against a local test server and checks the bytes on disk, the
 * progress events and the requests the server logged. A test sets up a route, takes a request from
 * the fixture, runs it to its end or steers it with pause, resume and cancel, then reads the part
 * file, the resume file and the log. The engine is one static object shared by the tests, while
 * the clock, folder and task counter are new for each test. Whether a request carries a known size
 * matters for the counts: without it the engine first sends a HEAD, which is logged too.
 */
#include "services/http/chunked_download_engine.h"
#include "services/http/chunked_download_engine_test_access.h"

#include "core/clock.h"
#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "support/file_size_limit.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include "support/files.h"
#include "support/resident_memory.h"

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using Engine = ChunkedDownloadEngine;
using Steps = ChunkedDownloadEngineTestAccess;

namespace {

// The engine under test, the test's own (it outlives every run the cases leave winding down).
Engine &engine() {
    static Engine segmented;
    return segmented;
}

// A qint64, so that products such as 32 * MiB are computed in 64 bits; where a field or a template
// needs another type, the tests cast, as in int(MiB), or write qint64(0) beside it in a list.
constexpr qint64 MiB = 1048576;

// A run ends in one of three ways: with an error, with a final event that carries the file's path,
// or, after a cancel, with neither. Tests of a cancel therefore check both error and hasFinal()
// for false, since the lack of an error alone does not mean that a file was made.
struct Outcome {
    QList<DownloadProgress> events;
    std::optional<QString> error;
    bool hasFinal() const { return !events.isEmpty() && events.last().filePath.has_value(); }
};

// The stream is taken by value, so it lives in the coroutine's frame for the whole run. A QCoro
// task starts at the call and not at the await: `auto running = collect(...)` has the download
// under way while the test waits for a condition, and runSync later only waits for the rest.
QCoro::Task<Outcome> collect(Stream<DownloadProgress> s) {
    Outcome o;
    try {
        std::optional<DownloadProgress> e; // declared outside the loop: see docs/http_client.md
        for (;;) {
            e = co_await s.next();
            if (!e) break;
            o.events.append(*e);
        }
    } catch (...) {
        // Keeps the error's text and drops its type; events that came before the failure stay in
        // the outcome. A test that needs the exception itself has to read the stream on its own.
        o.error = errorText(std::current_exception());
    }
    co_return o;
}

// A xorshift generator: the same size and seed give the same bytes, so a test can make the
// expected data again instead of storing it, and two seeds stand for two versions of a file. The
// seed must not be 0, because a zero state stays zero under shifts and xors and the whole array
// would be zero bytes, which could not be told from a part of the file that was not written.
QByteArray pattern(qint64 size, int seed = 1) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u * quint32(seed);
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

using test::readFile;

// The (first, last) byte numbers of a "Range: bytes=a-b" header; last is -1 for "a-".
std::pair<qint64, qint64> rangeOf(const Request &r) {
    // Accepts a single range with a given start and nothing else. "bytes=0-99" gives {0, 99} and
    // "bytes=0-" gives {0, -1}, while a missing header gives {-1, -1}. Callers lean on this: first
    // < 0 means a request without a range, and second >= 0 picks out the requests that name both
    // ends, as those for a chunk do.
    static const QRegularExpression re(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto m = re.match(QString::fromLatin1(r.header("Range")));
    if (!m.hasMatch()) return {-1, -1};
    return {m.captured(1).toLongLong(), m.captured(2).isEmpty() ? -1 : m.captured(2).toLongLong()};
}

// A file served with ranges, where `tweak` may change the answer to a ranged GET.
void serveFile(TestHttpServer &server, const QString &path, QByteArray data, std::function<void(const Request &, Response &)> tweak = {}) {
    // Data and tweak are captured by value, so the route may outlive the caller's copies. What
    // tweak itself captures by reference is not copied: a flag such as `slow` is read afresh at
    // each request, which lets a test change the server's behaviour between two runs, but it must
    // live as long as requests can come.
    server.route(path, [data, tweak](const Request &req) {
        Response r;
        r.body = data;
        r.honorRanges = true;
        r.header("Content-Type", "application/octet-stream");
        // Runs last, so it can override the defaults or replace the whole answer, as the 403 case
        // does. It is called for a HEAD as well as for a GET; a tweak that looks at the range sees
        // {-1, -1} for a request without one.
        if (tweak) tweak(req, r);
        return r;
    });
}

// Holds what a test needs besides its server. googletest makes a new fixture for each test, so
// task ids begin again at task_1 in each of them, although the engine behind engine() stays the
// same within the process.
class EngineTest : public ::testing::Test {
protected:
    // The language is global state, and many tests compare error texts word for word in English,
    // so it is set before each test rather than left as another one had it.
    void SetUp() override { S::_lang = AppLang::en; }

    // Leaves knownSize and maxChunkBytes unset, so a run of a plain request has to learn the size
    // from the server; tests that want no HEAD fill in knownSize afterwards. The counter rises
    // inside the call, so a file name built from `counter` in the argument list still uses the old
    // value: the first such name ends in 0 while its task is task_1.
    ChunkedDownloadRequest request(const QString &url, const QString &name, int connections) {
        ChunkedDownloadRequest r;
        r.url = url;
        r.outputPath = dir.filePath(name);
        r.taskId = QStringLiteral("task_%1").arg(++counter);
        r.connections = connections;
        return r;
    }
    Outcome run(const ChunkedDownloadRequest &r, std::chrono::milliseconds limit = 30s) {
        return runSync(collect(engine().download(r)), limit);
    }

    // Every wait of the engine (retries, the tick, a connection's turn, a slow span's judgement) is
    // on the test's clock; the server's pace too.
    test::VirtualTime time;
    QTemporaryDir dir;
    int counter = 0;
};

} // namespace

// The plain case from end to end: 10 MiB over eight connections with no size given. It fixes the
// rules of the events too: until the last one, percent stays at 99 or below and no path is shown,
// so a listener can take the path as the sign that the file is in place.
TEST_F(EngineTest, SegmentedDownloadWritesEveryChunkInPlaceAndReportsByTheRules) {
    TestHttpServer server;
    const QByteArray data = pattern(10 * MiB);
    serveFile(server, "/f.bin", data);
    const auto r = request(server.url("/f.bin"), "f.bin", 8);
    const Outcome o = run(r);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    ASSERT_TRUE(o.hasFinal());
    EXPECT_EQ(readFile(r.outputPath), data);
    EXPECT_FALSE(QFile::exists(r.outputPath + ".download"));
    EXPECT_FALSE(QFile::exists(r.outputPath + ".download.meta"));

    const DownloadProgress &last = o.events.last();
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(last.speed, "");
    EXPECT_EQ(last.eta, "");
    EXPECT_EQ(last.totalSize, "10.0 MB");
    EXPECT_EQ(*last.filePath, r.outputPath);
    EXPECT_EQ(last.chunkProgress, QList<double>(8, 100.0));
    // The condition i + 1 < size leaves out the last event, which has rules of its own, and is
    // also right for an empty list, where size - 1 would be wrong as a bound for an unsigned type.
    for (int i = 0; i + 1 < o.events.size(); ++i) {
        EXPECT_LE(o.events[i].percent, 99);
        EXPECT_FALSE(o.events[i].filePath.has_value());
        ASSERT_TRUE(o.events[i].chunkProgress.has_value());
        EXPECT_EQ(o.events[i].chunkProgress->size(), 8);
    }

    // One HEAD (it answers within 400 ms, so no probing GET), then one ranged GET per chunk, each on
    // a connection of its own.
    const auto reqs = server.requestsFor("/f.bin");
    ASSERT_EQ(reqs.size(), 9);
    EXPECT_EQ(reqs[0].method, "HEAD");
    QSet<int> connections;
    QSet<qint64> starts;
    for (int i = 1; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        // With "identity" the server is asked for the file's own bytes. Offsets of a compressed
        // form would not be offsets in the file, so chunks could not be put in place by their
        // range.
        EXPECT_EQ(reqs[i].header("Accept-Encoding"), "identity");
        EXPECT_TRUE(reqs[i].header("User-Agent").startsWith("Mozilla/5.0 (Linux; Android 13; Pixel 7)"));
        connections.insert(reqs[i].connection);
        const auto [from, to] = rangeOf(reqs[i]);
        // Both ends of a range are inclusive, hence the + 1. Here 10485760 / 8 gives 1310720 bytes
        // per chunk, so the first range is 0-1310719. Equal lengths together with the eight
        // different starts checked below mean that no chunk was asked for twice.
        EXPECT_EQ(to - from + 1, 10 * MiB / 8);
        starts.insert(from);
    }
    EXPECT_EQ(connections.size(), 8);
    EXPECT_EQ(starts.size(), 8);
}

// The limit between the two modes is 2 MiB: 2097151 bytes come as one stream and 2097152 as four
// chunks. The cap in the last two rows, 8 MiB, is larger than the files, so it cuts nothing
// smaller; its presence alone turns 300000 bytes, far below the limit, into four segments.
TEST_F(EngineTest, SizeDecidesTheModeAndACapForcesSegments) {
    struct Case {
        qint64 size;
        std::optional<qint64> cap;
        int connections;
        int rangedGets; // 0: one stream
    } cases[] = {{2097151, std::nullopt, 4, 0}, {2097152, std::nullopt, 4, 4}, {3 * MiB, 8 * MiB, 4, 4}, {300000, 8 * MiB, 4, 4}};
    for (const auto &c : cases) {
        TestHttpServer server;
        const QByteArray data = pattern(c.size, 3);
        serveFile(server, "/f", data);
        auto r = request(server.url("/f"), QStringLiteral("f%1.bin").arg(c.size), c.connections);
        r.knownSize = c.size;
        r.maxChunkBytes = c.cap;
        const Outcome o = run(r);
        ASSERT_FALSE(o.error) << o.error->toStdString();
        EXPECT_EQ(readFile(r.outputPath), data) << c.size;
        const auto reqs = server.requestsFor("/f");
        if (c.rangedGets == 0) {
            // The exact count also shows that no HEAD was sent, as the size was given. One stream
            // still asks with an open range, "bytes=0-", and its last event has no chunkProgress,
            // which is how the tests tell the two modes apart.
            ASSERT_EQ(reqs.size(), 1) << c.size;
            EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");
            EXPECT_FALSE(o.events.last().chunkProgress.has_value());
        } else {
            EXPECT_EQ(reqs.size(), c.rangedGets) << c.size;
            EXPECT_EQ(o.events.last().chunkProgress->size(), c.rangedGets);
        }
    }
}

// Connections after the first start as the first one's rate shows they pay for themselves. On the
// test's clock a body the server sends as fast as it can takes no time at all, so that a
// connection's turn (12 ms each) seems costly beside it: a fast file is fetched chunk after chunk, a
// new connection each, while a slow one (paced on the same clock) has its second connection
// before the first chunk is in.
TEST_F(EngineTest, MoreConnectionsStartOnlyWhenTheFirstOnesRateShowsTheyHelp) {
    // The pace of 0 leaves the server unthrottled. At 512 KiB/s the slow file's first chunk of 1
    // MiB takes two seconds, far longer than the 12 ms turn of a connection, so a second
    // connection pays for itself long before that chunk is in.
    struct Case {
        const char *name;
        qint64 size;
        int bytesPerSecond;
        bool overlaps; // a chunk asked for while the first one is still on its way
    } cases[] = {{"fast", 2 * MiB, 0, false}, {"slow", 4 * MiB, 512 * 1024, true}};
    for (const auto &c : cases) {
        TestHttpServer server;
        const QByteArray data = pattern(c.size, 51);
        QList<qint64> sentAtRequest; // body bytes the server had sent when each ranged GET came
        serveFile(server, "/p", data, [&](const Request &, Response &r) {
            // Samples how much the server had sent when this request arrived, which shows the
            // overlap without measuring time. The size was given and each chunk is asked for once,
            // so the list has one entry per request, in order of arrival.
            sentAtRequest.append(server.bodyBytesSent());
            r.bytesPerSecond = c.bytesPerSecond;
        });
        auto r = request(server.url("/p"), QStringLiteral("p_%1.bin").arg(QLatin1String(c.name)), 4);
        r.knownSize = data.size();
        const Outcome o = run(r, 60s);
        ASSERT_FALSE(o.error) << c.name << ": " << o.error->toStdString();
        EXPECT_EQ(readFile(r.outputPath), data) << c.name;
        const auto reqs = server.requestsFor("/p");
        ASSERT_EQ(reqs.size(), 4) << c.name;
        ASSERT_EQ(sentAtRequest.size(), 4) << c.name;
        QSet<int> connections;
        for (const auto &q : reqs) connections.insert(q.connection);
        EXPECT_EQ(connections.size(), 4) << c.name; // every chunk on a connection of its own
        const qint64 chunk = c.size / 4;
        QStringList seen;
        for (qint64 sent : sentAtRequest) seen << QString::number(sent);
        if (c.overlaps) {
            // Fewer bytes sent than one chunk means that the first chunk was still on its way when
            // the second request came. In the fast case the bound is the opposite: with chunks of
            // 524288 bytes the four requests must find at least 0, 524288, 1048576 and 1572864
            // bytes sent, so each one waited for those before it.
            EXPECT_LT(sentAtRequest[1], chunk) << c.name << ": " << seen.join(' ').toStdString();
        } else {
            for (int i = 0; i < 4; ++i) EXPECT_GE(sentAtRequest[i], i * chunk) << c.name << ": " << seen.join(' ').toStdString();
        }
    }
}

// A HEAD counts as an answer about the size only if it has a length and does not describe a web
// page; otherwise the engine asks for a single byte, "bytes=0-0", and reads the total from that
// answer's Content-Range. The three rows are the two reasons to probe and the case where the HEAD
// is enough.
TEST_F(EngineTest, ProbeTakesTheSizeFromTheFirstByteWhenHeadHasNone) {
    struct Case {
        const char *name;
        bool headHasLength;
        const char *headType;
        bool expectGetProbe;
    } cases[] = {{"no length", false, "application/octet-stream", true},
                 {"html head", true, "text/html; charset=utf-8", true},
                 {"good head", true, "application/octet-stream", false}};
    for (const auto &c : cases) {
        TestHttpServer server;
        const QByteArray data = pattern(3 * MiB, 5);
        server.route("/p", [data, c](const Request &req) {
            Response r;
            if (req.method == "HEAD") {
                r.header("Content-Type", c.headType);
                r.omitContentLength = !c.headHasLength;
                r.body = c.headHasLength ? data : QByteArray();
                return r;
            }
            r.body = data;
            // Lets the server answer the probe with a 206 whose Content-Range carries the full
            // size, the one place the length can be learnt from when the HEAD gave none.
            r.honorRanges = true;
            return r;
        });
        const auto r = request(server.url("/p"), "p.bin", 3);
        const Outcome o = run(r);
        ASSERT_FALSE(o.error) << c.name << ": " << o.error->toStdString();
        EXPECT_EQ(readFile(r.outputPath), data) << c.name;
        const auto reqs = server.requestsFor("/p");
        int probes = 0, ranged = 0;
        for (const auto &q : reqs) {
            // The probe is told by its exact header and counted apart, because it is a ranged GET
            // as well and would otherwise make four of the three expected chunks. A HEAD falls
            // into neither count.
            if (q.header("Range") == "bytes=0-0")
                ++probes;
            else if (q.method == "GET")
                ++ranged;
        }
        EXPECT_EQ(probes, c.expectGetProbe ? 1 : 0) << c.name;
        EXPECT_EQ(ranged, 3) << c.name; // the 3 MiB learnt, so three chunks
    }
}

// Two ways to refuse ranges: a 200 with the whole file whatever was asked, and a 416 without a
// body. In both the engine has to give up its chunks and fetch the file as one stream, since
// writing a whole body at a chunk's offset would put the wrong bytes there.
TEST_F(EngineTest, ServerThatIgnoresRangesGetsOneStreamFromByteZero) {
    for (const int answer : {200, 416}) {
        TestHttpServer server;
        const QByteArray data = pattern(6 * MiB, 7);
        server.route("/r", [data, answer](const Request &req) {
            Response r;
            r.body = data;
            r.header("Content-Type", "application/octet-stream");
            if (req.hasHeader("Range") && answer == 416) {
                r.status = 416;
                r.body.clear();
            }
            return r;
        });
        auto r = request(server.url("/r"), "r.bin", 4);
        r.knownSize = data.size();
        const Outcome o = run(r);
        ASSERT_FALSE(o.error) << answer << ": " << o.error->toStdString();
        EXPECT_EQ(readFile(r.outputPath), data) << answer;
        EXPECT_FALSE(QFile::exists(r.outputPath + ".download.meta"));
        EXPECT_FALSE(o.events.last().chunkProgress.has_value()); // finished by the one stream
        const auto reqs = server.requestsFor("/r");
        int chunkGets = 0;
        // A chunk's request names both ends, while the one stream's "bytes=0-" has -1 as its
        // second number and is not counted. The count then serves as the index of the first
        // request after the chunks, which is why the order of the log matters here.
        for (const auto &q : reqs)
            if (rangeOf(q).second >= 0) ++chunkGets;
        // An upper bound and not an exact number: a refusal seen by the first worker can end the
        // segmented attempt before the others have asked.
        EXPECT_LE(chunkGets, 4) << answer; // every worker stopped after its first answer
        // The one stream asks from byte 0; after a 416 it asks again without a range.
        EXPECT_EQ(reqs.at(chunkGets).header("Range"), "bytes=0-");
        if (answer == 416) {
            // After the 416 two requests follow those for the chunks: "bytes=0-", refused like
            // them, and one without a range, which gets the file. With a plain 200 the first of
            // these already brings the whole body.
            ASSERT_EQ(reqs.size(), chunkGets + 2);
            EXPECT_FALSE(reqs.last().hasHeader("Range"));
        } else {
            EXPECT_EQ(reqs.size(), chunkGets + 1);
        }
    }
}

// One refused chunk must not throw away the work of the others. Although 403 ends a run at once
// when nobody gets the file, here other connections do get it, so the refusal is taken as one that
// may pass and the chunk is tried seven times before the run fails.
TEST_F(EngineTest, AChunkAnswered403SevenTimesFailsWhileTheOthersFinish) {
    TestHttpServer server;
    const QByteArray data = pattern(4 * MiB, 9);
    const qint64 badStart = 2 * MiB; // the third chunk of four
    serveFile(server, "/s", data, [badStart](const Request &req, Response &r) {
        // Matches only the chunk's exact first byte, 2097152. A request that starts further inside
        // the chunk, as a half taken over by an idle worker would, is served normally and does not
        // count among the seven.
        if (rangeOf(req).first == badStart) {
            r = Response::text(403, "forbidden");
        }
    });
    auto r = request(server.url("/s"), "s.bin", 4);
    r.knownSize = data.size();
    const Outcome o = run(r);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, "Server returned 403");
    int bad = 0;
    QSet<qint64> good;
    for (const auto &q : server.requestsFor("/s")) {
        if (rangeOf(q).first == badStart)
            ++bad;
        else if (rangeOf(q).first < badStart || rangeOf(q).first >= badStart + MiB) // not a half of the refused chunk
            good.insert(rangeOf(q).first);
    }
    EXPECT_EQ(bad, 7);
    // Every other chunk was asked for (the idle workers may also have taken over halves).
    for (const qint64 start : {qint64(0), MiB, 3 * MiB}) EXPECT_TRUE(good.contains(start)) << start;
    // The other chunks are stored and saved for the next run.
    const Json meta = json::parse(readFile(r.outputPath + ".download.meta"));
    // A chunk is complete when its written count equals end - start + 1, both ends being
    // inclusive. The refused chunk cannot reach that because its first byte never came, so three
    // of the four are complete, and the next run has only the rest to fetch.
    int complete = 0;
    for (const auto &c : meta["chunks"])
        if (c["written"].get<qint64>() == c["end"].get<qint64>() - c["start"].get<qint64>() + 1) ++complete;
    EXPECT_EQ(complete, 3);
    EXPECT_TRUE(QFile::exists(r.outputPath + ".download"));
}

// The error's class carries the decision for the callers: isFinal() and isRetryableFailure() must
// be opposites for each status. The number of requests then shows that the engine itself acts on
// it, giving up early on 404, 410 and 403 and going through its attempts on 408, 429 and 503.
TEST_F(EngineTest, AFileTheServerRefusesFailsAtOnceAndForGoodWhileOtherStatusesAreTriedAgain) {
    const struct {
        int status;
        bool final; // refused for good: one request per connection, no wait between attempts
    } cases[] = {{404, true}, {410, true}, {403, true}, {408, false}, {429, false}, {503, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        TestHttpServer server;
        server.route("/r", [c](const Request &) { return Response::text(c.status, "no"); });
        for (const qint64 size : {4 * MiB, qint64(100000)}) { // segmented, and one stream
            SCOPED_TRACE(size);
            // Both sizes use the same server and path, so the log is emptied first; otherwise the
            // count for the second size would include the requests of the first.
            server.clearRequests();
            auto r = request(server.url("/r"), "r.bin", 4);
            r.knownSize = size;
            std::exception_ptr failure;
            // Reads the stream itself instead of through collect(), because the exception's type
            // is needed and collect() keeps only its text. Stream and result pointer are passed as
            // parameters, which a coroutine copies into its frame; the local `failure` they point
            // to outlives the call, since runSync waits for the end.
            runSync([](Stream<DownloadProgress> st, std::exception_ptr *out) -> QCoro::Task<void> {
                try {
                    while (co_await st.next()) {
                    }
                } catch (...) {
                    *out = std::current_exception();
                }
            }(engine().download(r), &failure), 30s);
            ASSERT_TRUE(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const ServerStatusError &e) {
                EXPECT_EQ(e.status(), c.status);
                EXPECT_EQ(e.isFinal(), c.final);
                EXPECT_EQ(e.message(), QStringLiteral("Server returned %1").arg(c.status));
            } catch (...) {
                ADD_FAILURE() << "not a ServerStatusError: " << errorText(failure).toStdString();
            }
            EXPECT_EQ(isRetryableFailure(failure), !c.final);
            // For the larger size a passing failure costs 4 chunks times 7 attempts, 28 requests
            // in all. A final one allows at most one per connection, and fewer if the first
            // refusal arrives before the others have started.
            const qsizetype asked = server.requestsFor("/r").size();
            if (size < Steps::kSegmentedMinimum)
                EXPECT_EQ(asked, 2) << "one stream: with a range, then without";
            else if (c.final)
                EXPECT_LE(asked, 4) << "each connection asked once at most";
            else
                EXPECT_EQ(asked, 4 * 7) << "each of the four chunks asked seven times";
        }
    }
}

// The counterpart of a refusal for good: the same status, 403, but some connections are served.
// The engine must judge by what the run as a whole receives and keep trying the refused chunks on
// new connections.
TEST_F(EngineTest, ARefusalOfSomeConnectionsWhileOthersGetTheFileIsNotFinal) {
    // A server that serves two connections at a time and refuses every other one with 403, as
    // some servers limit connections: the refused chunks are tried again and the file completes.
    TestHttpServer server;
    const QByteArray data = pattern(4 * MiB, 21);
    server.route("/limited", [data](const Request &req) {
        // Goes by the number of the connection: 1, 2 and 3 are served, 4 and 5 refused, 6 served,
        // 7 and 8 refused, and so on. Since a new connection gets a higher number, a chunk that
        // keeps trying reaches one that is served.
        if (req.connection > 2 && req.connection % 3 != 0) return Response::text(403, "too many connections");
        Response r;
        r.body = data;
        r.honorRanges = true;
        // At 4 MiB/s a chunk of 1 MiB takes a quarter of a second, so the transfers last long
        // enough to overlap instead of each being over at once.
        r.bytesPerSecond = 4 * 1024 * 1024;
        r.header("Content-Type", "application/octet-stream");
        return r;
    });
    auto r = request(server.url("/limited"), "limited.bin", 4);
    r.knownSize = data.size();
    const Outcome o = run(r, 60s);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    ASSERT_TRUE(o.hasFinal());
    EXPECT_TRUE(readFile(*o.events.last().filePath) == data);
}

// The first chunk is the tail that would decide the length of the run: 4 MiB at 64 KiB/s is 64
// seconds. The test looks at the requests to see that the work was split, and at the events to see
// that the split stays hidden: chunkProgress still has four entries, one for each planned chunk,
// however many spans were fetched.
TEST_F(EngineTest, TheLastBytesAreNotLeftToOneSlowConnection) {
    // The first connection crawls at 64 KiB/s; every other one is fast. Alone, its 4 MiB chunk
    // would take a minute; the idle workers take over halves of what it has left, down to 64 KiB.
    TestHttpServer server;
    const QByteArray data = pattern(16 * MiB, 41);
    serveFile(server, "/tail", data, [](const Request &req, Response &r) {
        if (req.connection == 1) r.bytesPerSecond = 64 * 1024;
    });
    auto r = request(server.url("/tail"), "tail.bin", 4);
    r.knownSize = data.size();
    const Outcome o = run(r, 30s);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    ASSERT_TRUE(o.hasFinal());
    EXPECT_TRUE(readFile(*o.events.last().filePath) == data);
    EXPECT_EQ(o.events.last().chunkProgress, QList<double>(4, 100.0)) << "progress per chunk of the plan";
    EXPECT_FALSE(QFile::exists(r.outputPath + ".download.meta"));

    // Parts of the first chunk were asked on other connections, each from where the slow one
    // stopped to the end it had then, and no byte of it was asked twice by them.
    const qint64 chunkEnd = 4 * MiB - 1;
    QList<std::pair<qint64, qint64>> taken;
    for (const Request &q : server.requestsFor("/tail")) {
        const auto [from, to] = rangeOf(q);
        // The other planned chunks start at 4 MiB or later, so a request that starts below that
        // and came on another connection than the first is a part taken over from the slow one. It
        // may not reach into the second chunk, and it may not be smaller than the least span the
        // engine splits off, as many tiny requests would cost more than they save.
        if (q.connection != 1 && from <= chunkEnd) {
            EXPECT_LE(to, chunkEnd);
            EXPECT_GE(to - from + 1, Steps::kMinSpanBytes);
            taken.append({from, to});
        }
    }
    ASSERT_GE(taken.size(), 2) << "halves taken over";
    // Each from its own first byte (a half may be halved again: what it asked then ends sooner).
    std::sort(taken.begin(), taken.end());
    // After sorting by first byte, a strict rise means that no two of them began at the same
    // place, so no part was handed to two workers.
    for (int i = 1; i < taken.size(); ++i) EXPECT_GT(taken[i].first, taken[i - 1].first);
}

// The hard part of saving a split chunk is that its upper half may be stored while a gap remains
// below it. The resume file has one `written` count per chunk, so it can only describe bytes that
// follow each other from the chunk's start; counting the stored half across the gap would make the
// next run skip bytes that were never written.
TEST_F(EngineTest, ARunStoppedAfterHalvesWereTakenOverResumesToTheExactFile) {
    // As above; the run is cancelled once halves of the slow chunk have been taken over and some
    // of them stored. The resume file keeps what is stored from each chunk's start without a gap,
    // and the next run completes the file byte for byte.
    TestHttpServer server;
    const QByteArray data = pattern(16 * MiB, 43);
    serveFile(server, "/again", data, [](const Request &req, Response &r) {
        if (req.connection == 1) r.bytesPerSecond = 32 * 1024;
    });
    auto r = request(server.url("/again"), "again.bin", 4);
    r.knownSize = data.size();
    // Shared ownership rather than plain locals: the callbacks hold copies of the pointers, so
    // they stay valid even if an ASSERT leaves the test while the run still goes on.
    auto events = std::make_shared<QList<DownloadProgress>>();
    auto ended = std::make_shared<bool>(false);
    Stream<DownloadProgress> stream = engine().download(r);
    stream.listen([events](const DownloadProgress &p) { events->append(p); }, [](std::exception_ptr) {}, [ended] { *ended = true; });
    const qint64 chunkEnd = 4 * MiB - 1;
    auto takenOver = [&] {
        int n = 0;
        // Counts the requests for parts of the first chunk on connections other than the slow
        // first one; three of them are enough to know that halves were taken over and that the
        // chunk is now held in several spans.
        for (const Request &q : server.requestsFor("/again")) n += q.connection != 1 && rangeOf(q).first <= chunkEnd ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(test::waitUntil([&] { return takenOver() >= 3; }, 30s)) << takenOver();
    // The resume file as the run saves it after that (about once a second).
    QFile::remove(r.outputPath + ".download.meta");
    // The old file was removed just before, so its return proves a save made after the takeovers.
    // Merely finding a resume file would not do, as it could date from before the chunk was split.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(r.outputPath + ".download.meta"); }, 30s));
    engine().cancel(r.taskId);
    // The end of the stream alone is not enough: the engine may still be winding down and writing.
    // The files are read only once runsOf() says that no run of this task is left.
    ASSERT_TRUE(test::waitUntil([&] { return *ended && engine().runsOf(r.taskId) == 0; }, 30s))
        << "ended " << *ended << ", runs " << engine().runsOf(r.taskId);

    QStringList asked;
    for (const Request &q : server.requestsFor("/again")) asked << QStringLiteral("%1:%2").arg(q.connection).arg(QString::fromLatin1(q.header("Range")));
    ASSERT_TRUE(QFile::exists(r.outputPath + ".download.meta")) << asked.join(u' ').toStdString();
    const Json meta = json::parse(readFile(r.outputPath + ".download.meta"));
    const QByteArray part = readFile(r.outputPath + ".download");
    // The part file has its full length although the download is unfinished, so its size says
    // nothing about what is stored. Only the `written` counts do, and the loop below compares just
    // those bytes.
    ASSERT_EQ(part.size(), data.size());
    // The first byte expected of the next chunk. Each chunk must start where the one before it
    // ended, plus one, and the last must end at the file's size, so the saved plan covers the file
    // with neither gap nor overlap.
    qint64 next = 0;
    for (const auto &c : meta["chunks"]) {
        const qint64 start = c["start"].get<qint64>(), end = c["end"].get<qint64>(), written = c["written"].get<qint64>();
        EXPECT_EQ(start, next);
        next = end + 1;
        ASSERT_LE(written, end - start + 1);
        EXPECT_TRUE(part.mid(start, written) == data.mid(start, written)) << "stored bytes of the chunk at " << start;
    }
    EXPECT_EQ(next, data.size());

    // The second run gets an unpaced server at another port, so r.url changes, while outputPath
    // stays and with it the part and resume files that the run finds.
    TestHttpServer plain;
    serveFile(plain, "/again", data);
    r.url = plain.url("/again");
    const Outcome o = run(r, 30s);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    EXPECT_TRUE(readFile(*o.events.last().filePath) == data);
}

// A chunk whose body keeps ending early is asked thirteen times in all, each time for the rest
// only. When it is slow too, the idle workers take over halves of it; a half goes on from the
// chunk's count of attempts rather than start one of its own, and the error names the chunk.
TEST_F(EngineTest, ABodyThatKeepsEndingEarlyIsAskedThirteenTimesInAllAndOnlyForTheRest) {
    // In the fast row an answer ends after 1000 bytes, so thirteen attempts bring 13000 and the
    // error can be compared in full. In the slow row 48 KiB at 16 KiB/s take three seconds per
    // attempt, long enough for idle workers to step in; how much arrives then depends on the
    // splitting, so only the beginning and end of the text are fixed.
    const struct {
        const char *name;
        qint64 dropAfter;
        int bytesPerSecond;
        bool halves; // slow enough that halves of it are taken over
    } cases[] = {{"fast", 1000, 0, false}, {"slow", 48 * 1024, 16 * 1024, true}};
    const qint64 chunkStart = 1 * MiB, chunkEnd = 2 * MiB - 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        const QByteArray data = pattern(4 * MiB, 11);
        serveFile(server, "/d", data, [=](const Request &req, Response &r) {
            const auto [from, to] = rangeOf(req);
            // Covers the whole of the second chunk and not just its first byte, so that the halves
            // taken from it are cut short as well and cannot finish it.
            if (from >= chunkStart && from <= chunkEnd) {
                r.dropAfter = c.dropAfter;
                r.bytesPerSecond = c.bytesPerSecond;
            }
        });
        auto r = request(server.url("/d"), QStringLiteral("d_%1.bin").arg(QLatin1String(c.name)), 4);
        r.knownSize = data.size();
        const Outcome o = run(r, 60s);
        ASSERT_TRUE(o.error);
        if (!c.halves) EXPECT_EQ(*o.error, QStringLiteral("Connection dropped — received 13000 of %1").arg(MiB));
        EXPECT_TRUE(o.error->startsWith(QStringLiteral("Connection dropped — received "))) << o.error->toStdString();
        EXPECT_TRUE(o.error->endsWith(QStringLiteral(" of %1").arg(MiB))) << o.error->toStdString();
        // Qt itself may re-send a request whose new connection closed before it read anything;
        // that copy (on another connection) asks for the same bytes and is not one of the engine's
        // attempts.
        QList<std::pair<int, qint64>> attempts;
        int askedPastTheStart = 0; // a half: it asks from the middle of what was left
        for (const auto &q : server.requestsFor("/d")) {
            const auto [from, to] = rangeOf(q);
            if (from < chunkStart || from > chunkEnd) continue;
            if (!c.halves) EXPECT_EQ(to, chunkEnd);
            // A request that stops short of the chunk's last byte is a sign that the chunk was
            // split, because an undivided chunk is asked for up to its end each time, as the line
            // above checks for the fast row.
            if (to < chunkEnd) ++askedPastTheStart;
            const std::pair<int, qint64> attempt{q.connection, from};
            // Neighbouring entries with the same first byte are taken as one attempt, which
            // removes the copies Qt sends. A true new attempt starts further on, since the one
            // before it stored some bytes.
            if (attempts.isEmpty() || attempts.last().second != from) attempts.append(attempt);
        }
        QStringList seen;
        for (const auto &[connection, from] : attempts) seen << QStringLiteral("%1:%2").arg(connection).arg(from - chunkStart);
        EXPECT_EQ(attempts.size(), 13) << seen.join(' ').toStdString();
        if (c.halves) {
            EXPECT_GT(askedPastTheStart, 0) << "halves taken over: " << seen.join(' ').toStdString();
        } else {
            // Each attempt goes on from what is stored: offsets 0, 1000, 2000 and so on up to
            // 12000 within the chunk. An attempt that began again at the chunk's start would show
            // up here as a repeated offset.
            for (int i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i].second, chunkStart + 1000 * i);
        }
    }
}

// Failures of a file small enough, at 100000 bytes, to come as one stream despite the eight
// connections. A page of type text/html is an error even with status 200, because a link to a
// download page would otherwise be saved under the file's name.
TEST_F(EngineTest, OneStreamFailures) {
    struct Case {
        const char *name;
        Response answer;
        const char *error;
    };
    Response html = Response::text(200, "<html>hi</html>", "text/html; charset=utf-8");
    Response missing = Response::text(404, "no");
    Response cut = Response::text(200, QByteArray(100000, 'c'), "application/zip");
    // The answer still declares 100000 bytes but the connection closes after 40000, so the two
    // numbers in the error are what came and what was promised.
    cut.dropAfter = 40000;
    const Case cases[] = {{"webpage", html, "URL returns a webpage — copy the direct file link"},
                          {"status", missing, "Server returned 404"},
                          {"cut", cut, "Connection dropped — received 40000 of 100000"}};
    for (const auto &c : cases) {
        TestHttpServer server;
        server.route("/o", [c](const Request &) { return c.answer; });
        auto r = request(server.url("/o"), "o.bin", 8);
        r.knownSize = 100000;
        const Outcome o = run(r);
        ASSERT_TRUE(o.error) << c.name;
        EXPECT_EQ(*o.error, QString::fromUtf8(c.error)) << c.name;
    }
}

// A full or limited disk is not a fault of the network, so trying again would only repeat it. The
// message has to name the part file and the system's own reason, and the single logged request
// shows that the run stopped there.
TEST_F(EngineTest, AWriteTheFileSystemRefusesEndsTheRunWithItsReasonAtOnce) {
    // The part file cannot grow: the write fails, whoever does it.
    TestHttpServer server;
    serveFile(server, "/w", pattern(300000, 31));
    auto r = request(server.url("/w"), "w.bin", 4);
    r.knownSize = 300000;
    // Declared outside the block so that the limit object is gone again before the checks below
    // run; the outcome is all that has to survive it.
    std::optional<Outcome> o;
    {
        zorbel::test::FileSizeLimit limit(0);
        ASSERT_TRUE(limit.set());
        o = run(r);
    }
    ASSERT_TRUE(o->error);
    EXPECT_TRUE(o->error->startsWith(QStringLiteral("Cannot write ") + r.outputPath + ".download")) << o->error->toStdString();
    EXPECT_TRUE(o->error->contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << o->error->toStdString();
    EXPECT_EQ(server.requestsFor("/w").size(), 1) << "a file-system failure is not tried again";
    EXPECT_FALSE(QFileInfo::exists(r.outputPath));
}

TEST_F(EngineTest, ALinkPlantedAtThePartOrResumeFileIsAnErrorAndItsTargetStaysAsItWas) {
    // Another user who can write in the download folder plants a link where the part file or the
    // resume file goes: the run refuses it and writes nothing through it.
    const struct {
        const char *name;
        qint64 size;        // below 2 MiB: one stream; above: segmented
        const char *linked; // the name that is a link
    } cases[] = {
        {"one stream, the part file", 300000, "v.bin.download"},
        {"segmented, the part file", 3 * MiB, "v.bin.download"},
        {"segmented, the resume file", 3 * MiB, "v.bin.download.meta"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The three rows use the same names, so the folder is emptied between them; the mkpath
        // after it makes the fixture's folder again together with `downloads` below it.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.filePath("downloads"));
        const QString victim = dir.filePath("victim.txt");
        {
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the user's own");
        }
        TestHttpServer server;
        serveFile(server, "/v", pattern(c.size, 7));
        auto r = request(server.url("/v"), "downloads/v.bin", 4);
        r.knownSize = c.size;
        const QString linked = dir.filePath(QStringLiteral("downloads/") + c.linked);
        // The target of a link is read from the folder the link lies in: "../victim.txt" seen from
        // downloads/ is the file beside that folder. If the engine followed the link, its writes
        // would land there and change the text compared below.
        ASSERT_TRUE(QFile::link("../victim.txt", linked));
        const Outcome o = run(r);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, S::errNotPlainFile(linked));
        EXPECT_EQ(readFile(victim), QByteArray("the user's own"));
        // Both questions are needed, because exists() follows a link and says no for one whose
        // target is missing. Only isSymLink() would notice that the link itself had been moved to
        // the output name.
        EXPECT_FALSE(QFileInfo::exists(r.outputPath) || QFileInfo(r.outputPath).isSymLink());
        EXPECT_TRUE(QFileInfo(linked).isSymLink()) << "the link is the user's to look at";
    }
}

// Without a length there is nothing to divide, so the eight connections asked for are not used,
// and there is no percentage or time left to work out: until the last event percent stays 0 and
// the ETA is "~".
TEST_F(EngineTest, UnknownSizeWithoutCapIsOneStreamWithReceivedAmounts) {
    TestHttpServer server;
    const QByteArray data = pattern(700000, 13);
    server.route("/u", [data](const Request &) {
        Response r = Response::text(200, data, "application/octet-stream");
        r.omitContentLength = true;
        return r;
    });
    const auto r = request(server.url("/u"), "u.bin", 8);
    const Outcome o = run(r);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    EXPECT_EQ(readFile(r.outputPath), data);
    for (int i = 0; i + 1 < o.events.size(); ++i) {
        EXPECT_EQ(o.events[i].percent, 0);
        EXPECT_EQ(o.events[i].eta, "~");
    }
    // The total is known once the body has ended, and is shown in units of 1024: 700000 / 1024 is
    // 683.6, rounded to 684 KB.
    EXPECT_EQ(o.events.last().totalSize, "684 KB");
    EXPECT_EQ(o.events.last().percent, 100);
}

// Builds by hand the two files an interrupted run leaves, so the exact ranges of the next run can
// be foretold, which a real interruption would not allow.
TEST_F(EngineTest, ResumeSkipsCompletedChunksAndAsksOnlyForTheRest) {
    TestHttpServer server;
    const QByteArray data = pattern(8 * MiB, 15);
    serveFile(server, "/m", data);
    auto r = request(server.url("/m"), "m.bin", 4);
    r.knownSize = data.size();
    // What a killed run leaves: chunk 0 and 3 complete, 1000 bytes of chunk 1, nothing of chunk 2.
    QByteArray part(data.size(), '\0');
    // The bytes not yet fetched are zeros in a file of full size. A chunk wrongly taken as
    // complete would leave those zeros in the result, and the comparison at the end would find
    // them.
    part.replace(0, 2 * MiB, data.left(2 * MiB));
    part.replace(2 * MiB, 1000, data.mid(2 * MiB, 1000));
    part.replace(6 * MiB, 2 * MiB, data.mid(6 * MiB));
    {
        QFile f(r.outputPath + ".download");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(part);
    }
    // Each entry is first byte, last byte and bytes stored. The address, the size and the division
    // into four chunks of 2 MiB are those the request below leads to; a plan that differs would
    // make the run start from nothing.
    Steps::saveMeta(r.outputPath + ".download.meta", r.url, data.size(),
                    {{0, 2 * MiB - 1, 2 * MiB}, {2 * MiB, 4 * MiB - 1, 1000}, {4 * MiB, 6 * MiB - 1, 0}, {6 * MiB, 8 * MiB - 1, 2 * MiB}});
    const Outcome o = run(r);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    EXPECT_EQ(QCryptographicHash::hash(readFile(r.outputPath), QCryptographicHash::Sha256),
              QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    QList<std::pair<qint64, qint64>> ranges;
    for (const auto &q : server.requestsFor("/m")) ranges.append(rangeOf(q));
    std::sort(ranges.begin(), ranges.end());
    // Chunk 1 goes on after its 1000 stored bytes, at 2098152, and chunk 2 is asked for whole,
    // while 0 and 3 do not appear. A HEAD would show as {-1, -1}, so the list also proves that
    // none was sent.
    EXPECT_EQ(ranges, (QList<std::pair<qint64, qint64>>{{2 * MiB + 1000, 4 * MiB - 1}, {4 * MiB, 6 * MiB - 1}}));
}

// Three steps on one output name: a run cancelled midway, the same request again, which must go on
// from the saved state, and then a run with another number of connections, whose chunks no longer
// match the saved ones.
TEST_F(EngineTest, CancelledRunResumesWithTheSameChunksAndStartsAfreshWithOthers) {
    TestHttpServer server;
    const QByteArray data = pattern(8 * MiB, 17);
    bool slow = true;
    serveFile(server, "/c", data, [&slow](const Request &req, Response &r) {
        // The first chunk comes at once; the others trickle while the first run lasts.
        if (slow && rangeOf(req).first != 0) r.bytesPerSecond = 400 * 1024;
    });
    auto r = request(server.url("/c"), "c.bin", 4);
    r.knownSize = data.size();
    auto running = collect(engine().download(r));
    ASSERT_TRUE(test::waitUntil(
        [&]() {
            // Polls the resume file rather than the events, because what the next run can use is
            // what has been saved. An empty read means that it is not there yet and must not reach
            // the parser.
            const QByteArray meta = readFile(r.outputPath + ".download.meta");
            if (meta.isEmpty()) return false;
            const Json j = json::parse(meta);
            // Wants both kinds of chunk in the saved state: the first one complete, to be skipped,
            // and the second one begun, to be continued. At 400 KiB/s a chunk of 2 MiB takes about
            // five seconds, which leaves time to see it half done.
            return j["chunks"][0]["written"].get<qint64>() == 2 * MiB && j["chunks"][1]["written"].get<qint64>() > 0;
        },
        10s));
    engine().cancel(r.taskId);
    const Outcome first = runSync(std::move(running));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(first.hasFinal());
    ASSERT_TRUE(QFile::exists(r.outputPath + ".download"));
    // Has to be read before the second run, which removes the resume file when it finishes.
    const Json meta = json::parse(readFile(r.outputPath + ".download.meta"));

    slow = false;
    server.clearRequests();
    const Outcome second = run(r);
    ASSERT_FALSE(second.error) << second.error->toStdString();
    EXPECT_EQ(readFile(r.outputPath), data);
    QSet<qint64> asked;
    for (const auto &q : server.requestsFor("/c")) asked.insert(rangeOf(q).first);
    QSet<qint64> expected;
    for (const auto &c : meta["chunks"]) {
        const qint64 start = c["start"].get<qint64>(), written = c["written"].get<qint64>();
        // An unfinished chunk must be asked for from its first missing byte, start + written.
        // Comparing the whole set finds both mistakes: a complete chunk fetched again and an
        // unfinished one restarted from its beginning.
        if (written < c["end"].get<qint64>() - start + 1) expected.insert(start + written);
    }
    EXPECT_FALSE(expected.contains(0));
    EXPECT_EQ(asked, expected);

    // A changed connection count (two chunks instead of four) starts from nothing.
    slow = true;
    auto again = r;
    again.connections = 4;
    auto third = collect(engine().download(again));
    // Any saved state will do here, as its content is to be thrown away; it only has to exist,
    // with the plan of four chunks, before the run with two begins.
    ASSERT_TRUE(test::waitUntil([&]() { return QFile::exists(r.outputPath + ".download.meta"); }));
    engine().cancel(again.taskId);
    runSync(std::move(third));
    slow = false;
    server.clearRequests();
    auto fewer = r;
    fewer.connections = 2;
    const Outcome fourth = run(fewer);
    ASSERT_FALSE(fourth.error);
    EXPECT_EQ(readFile(r.outputPath), data);
    QSet<qint64> fresh;
    for (const auto &q : server.requestsFor("/c")) fresh.insert(rangeOf(q).first);
    // Two chunks of 4 MiB each from their own first byte. Stored counts of the four old chunks of
    // 2 MiB do not fit these borders, so none of them may be used.
    EXPECT_EQ(fresh, (QSet<qint64>{0, 4 * MiB}));
}

// A server that ignores If-Range answers every range with the file as it is now. A file that
// changed between two runs under the same size is then told by the validator its answers carry
// (a new entity tag, a new date), and is fetched again whole: never spliced from two versions.
TEST_F(EngineTest, AFileChangedBetweenRunsIsNeverSplicedWhenTheServerIgnoresIfRange) {
    const struct {
        const char *header, *before, *after;
    } cases[] = {{"ETag", "\"v1\"", "\"v2\""},
                 {"Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT", "Thu, 24 Dec 2026 18:30:00 GMT"}};
    for (const auto &c : cases) {
        TestHttpServer server;
        // Both versions are exactly 8 MiB long, so the size cannot give the change away; only the
        // header in c tells the two apart.
        const QByteArray before = pattern(8 * MiB, 23), after = pattern(8 * MiB, 29);
        bool slow = true, changed = false;
        serveFile(server, "/e", before, [&](const Request &req, Response &r) {
            // The body and its validator change together at one flag, as for a file replaced on
            // the server between the two runs.
            if (changed) r.body = after;
            r.header(c.header, changed ? c.after : c.before);
            if (slow && rangeOf(req).first != 0) r.bytesPerSecond = 400 * 1024;
        });
        auto r = request(server.url("/e"), "e.bin", 4);
        r.knownSize = before.size();
        auto running = collect(engine().download(r));
        ASSERT_TRUE(test::waitUntil(
            [&]() {
                const QByteArray meta = readFile(r.outputPath + ".download.meta");
                if (meta.isEmpty()) return false;
                const Json j = json::parse(meta);
                return j["chunks"][0]["written"].get<qint64>() == 2 * MiB && j["chunks"][1]["written"].get<qint64>() > 0;
            },
            10s))
            << c.header;
        engine().cancel(r.taskId);
        runSync(std::move(running));
        ASSERT_TRUE(QFile::exists(r.outputPath + ".download")) << c.header;

        changed = true;
        slow = false;
        const Outcome second = run(r);
        ASSERT_FALSE(second.error) << c.header << ": " << second.error->toStdString();
        ASSERT_TRUE(second.hasFinal()) << c.header;
        EXPECT_TRUE(readFile(*second.events.last().filePath) == after) << c.header << ": the file is the new one whole";
        // Both rows download to the same folder and name, so the finished file is taken away to
        // leave the name free for the next one.
        QFile::remove(*second.events.last().filePath);
    }
}

// A single paced connection, 32 MiB at 16 MiB/s, would be done in two seconds. The pause is held
// for about that long, so a transfer that only stopped reporting but went on reading would have
// finished in the meantime.
TEST_F(EngineTest, PauseHoldsTheTransferWhileTicksGoOnAndResumeFinishes) {
    TestHttpServer server;
    const QByteArray data = pattern(32 * MiB, 19);
    serveFile(server, "/p", data, [](const Request &, Response &r) { r.bytesPerSecond = 16 * MiB; });
    auto r = request(server.url("/p"), "p.bin", 1);
    r.knownSize = data.size();
    QList<DownloadProgress> events;
    bool done = false;
    auto stream = engine().download(r);
    // However the test ends, nothing may call back into its locals afterwards.
    const auto guard = qScopeGuard([&stream, id = r.taskId]() {
        stream.cancel();
        engine().cancel(id);
    });
    stream.listen([&](const DownloadProgress &p) { events.append(p); }, {}, [&]() { done = true; });
    // Waits for an event that shows a speed, so the pause strikes a transfer that is truly under
    // way and the speed has something to fall from.
    ASSERT_TRUE(test::waitUntil([&]() { return !events.isEmpty() && !events.last().speed.isEmpty(); }));

    engine().pause(r.taskId);
    const qsizetype beforePause = events.size();
    test::spin(300ms); // the block in hand is held, then the transfer holds
    // The held amount is what the first tick after the pause shows (on a busy machine that tick can
    // come later than the spin; an earlier one misses what was written just before the pause).
    ASSERT_TRUE(test::waitUntil([&]() { return events.size() > beforePause; }));
    const int atPause = int(events.size());
    const double heldPercent = events.last().percent;
    const qint64 sentAtPause = server.bodyBytesSent();
    // Eight ticks of 250 ms make two seconds. They also show that events keep coming during a
    // pause, so the row in the list stays alive while its percentage stands still.
    ASSERT_TRUE(test::waitUntil([&]() { return events.size() >= atPause + 8; })); // a tick every 250 ms
    const qint64 sentWhilePaused = server.bodyBytesSent() - sentAtPause;
    const QList<DownloadProgress> paused = events.mid(atPause);
    for (const auto &p : paused) EXPECT_EQ(p.percent, heldPercent);
    // The first six events after the pause may still show a speed drawn from the moments before
    // it; from the seventh on it has to be empty.
    for (int i = 6; i < paused.size(); ++i) EXPECT_EQ(paused[i].speed, "") << i;
    // Not reading holds the server back: far less than the 32 MiB it could have sent in those 2 s.
    EXPECT_LT(sentWhilePaused, 12 * MiB);

    engine().resume(r.taskId);
    // Rising above the held value proves that resume() itself got the bytes moving, before the
    // wait for the end of the run.
    ASSERT_TRUE(test::waitUntil([&]() { return events.last().percent > heldPercent; }));
    ASSERT_TRUE(test::waitUntil([&]() { return done; }, 20s));
    ASSERT_TRUE(events.last().filePath.has_value());
    EXPECT_EQ(readFile(r.outputPath), data);
}

// A pause records at once what is stored: a program that ends right after it (the user quits)
// finds the resume file at its next start, even in the first second of a run, before any save of
// the tick's.
TEST_F(EngineTest, APauseWritesTheResumeFileAtOnce) {
    TestHttpServer server;
    const QByteArray data = pattern(24 * MiB + 333, 23);
    serveFile(server, "/q", data, [](const Request &, Response &r) { r.bytesPerSecond = 4 * MiB; });
    for (const int connections : {1, 3}) {
        SCOPED_TRACE(connections);
        auto r = request(server.url("/q"), QStringLiteral("q %1.bin").arg(connections), connections);
        r.knownSize = data.size();
        const QString meta = r.outputPath + QStringLiteral(".download.meta");
        const qint64 startedMs = Clock::monotonicMs();
        QList<DownloadProgress> events;
        auto stream = engine().download(r);
        const auto guard = qScopeGuard([&stream, id = r.taskId]() {
            stream.cancel();
            engine().cancel(id);
        });
        stream.listen([&](const DownloadProgress &p) { events.append(p); }, {}, {});
        // Waits until some bytes are reported, so that there is something to record, but stops as
        // soon as that is so, since the first save by the tick is due after about a second.
        ASSERT_TRUE(test::waitUntil([&]() { return !events.isEmpty() && events.last().doneBytes > 0; }));
        // Within the first second of the test's clock: the tick has saved nothing yet.
        ASSERT_LT(Clock::monotonicMs() - startedMs, 1000);
        ASSERT_FALSE(QFileInfo::exists(meta));

        engine().pause(r.taskId);
        // Opened straight after pause(), with no turn of the event loop in between: the file has
        // to be written within the call. A save that was only scheduled would not be there yet.
        QFile file(meta);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const Json saved = json::parse(file.readAll());
        qint64 written = 0;
        for (const Json &chunk : saved.value("chunks", Json::array())) written += chunk.value("written", qint64(0));
        // The count may be larger than the one last reported but not smaller: events come at
        // ticks, and bytes stored since the last one belong in the record too. A missing key
        // counts as 0 and so fails this check.
        EXPECT_GE(written, events.last().doneBytes);
        EXPECT_EQ(saved.value("totalSize", qint64(0)), data.size());
        // What the resume file says is there is the server's file.
        const QByteArray part = readFile(r.outputPath + QStringLiteral(".download"));
        for (const Json &chunk : saved.value("chunks", Json::array())) {
            const qint64 start = chunk.value("start", qint64(0));
            const qint64 n = chunk.value("written", qint64(0));
            // Compares the stored part of each chunk with the source. A count saved ahead of the
            // bytes would point at data that is not in the file, and a later run would skip over
            // it.
            EXPECT_EQ(part.mid(start, n), data.mid(start, n)) << start;
        }
    }
}

// One stream (a server that ignores ranges) that goes quiet for ten seconds, by a stall of the
// server's or by a pause: the row shows no speed and no ETA, and once bytes come again the speed is
// their own rate, not one spread over the quiet.
TEST_F(EngineTest, OneStreamThatGoesQuietShowsNoSpeedThenItsOwnRate) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "a pause" : "a stall");
        TestHttpServer server;
        const QByteArray data = pattern(12 * MiB, 23);
        // Begins as true for the pause, so the server does not hold anything back and the quiet is
        // the engine's own, and as false for the stall, where the server stops after 1 MiB until
        // the test sets it.
        auto release = std::make_shared<bool>(paused);
        server.route("/s", [data, release](const Request &) {
            Response r = Response::text(200, data, "application/octet-stream");
            r.bytesPerSecond = int(MiB); // a slice every 50 ms
            r.holdAfter = MiB;
            r.release = release;
            return r;
        });
        auto r = request(server.url("/s"), "s.bin", 4);
        r.knownSize = data.size();
        QList<DownloadProgress> events;
        bool done = false;
        auto stream = engine().download(r);
        const auto guard = qScopeGuard([&stream, id = r.taskId]() {
            stream.cancel();
            engine().cancel(id);
        });
        stream.listen([&](const DownloadProgress &p) { events.append(p); }, {}, [&]() { done = true; });
        // Both halves matter: the bytes show that the transfer runs, at half the amount where the
        // server would stop, and the rate shows that there is a speed on display whose
        // disappearance can be tested.
        ASSERT_TRUE(test::waitUntil([&]() { return !events.isEmpty() && events.last().doneBytes >= MiB / 2 && events.last().bytesPerSecond; }));
        if (paused) engine().pause(r.taskId);

        const qint64 quietFrom = Clock::monotonicMs();
        // Time is read from the engine's clock, which the fixture controls, so ten seconds here
        // need not be ten real ones. The rate must be gone by then; a speed kept from before the
        // quiet would make this wait fail.
        ASSERT_TRUE(test::waitUntil([&]() { return Clock::monotonicMs() - quietFrom >= 10000 && !events.last().bytesPerSecond; }))
            << "after ten quiet seconds the row still shows " << events.last().speed.toStdString();
        const DownloadProgress quiet = events.last();
        EXPECT_EQ(quiet.speed, QString());
        EXPECT_FALSE(quiet.secondsLeft);
        EXPECT_EQ(quiet.eta, QStringLiteral("~"));

        // Marks where the events after the quiet begin, so that firstRate looks at none of the
        // older ones, which showed a speed of their own.
        const qsizetype resumedAt = events.size();
        if (paused)
            engine().resume(r.taskId);
        else
            *release = true;
        // The first speed shown again. After a pause what the socket kept comes at once first, so
        // only a stalled server's pace bounds it from above.
        const auto firstRate = [&]() -> std::optional<qint64> {
            for (qsizetype k = resumedAt; k < events.size(); ++k)
                if (events[k].bytesPerSecond) return events[k].bytesPerSecond;
            return std::nullopt;
        };
        ASSERT_TRUE(test::waitUntil([&]() { return firstRate() || done; }));
        ASSERT_TRUE(firstRate());
        // The server's pace is 1 MiB/s, and three quarters of it is the least accepted. A rate
        // spread over the quiet would be far below: 1 MiB over eleven seconds is only about 93
        // KiB/s.
        EXPECT_GE(*firstRate(), MiB * 3 / 4);
        if (!paused) EXPECT_LE(*firstRate(), MiB * 3 / 2);
        ASSERT_TRUE(test::waitUntil([&]() { return done; }));
        EXPECT_EQ(readFile(r.outputPath), data);
    }
}

// A failed attempt with status 500 is one the engine would repeat, so a cancel has to end the
// pending wait too. The run closes with neither error nor file, and the count stays at one after a
// further pause for a late request to show itself.
TEST_F(EngineTest, CancelDuringTheWaitBetweenAttemptsMakesNoFurtherRequest) {
    TestHttpServer server;
    server.route("/x", [](const Request &) { return Response::text(500, "boom"); });
    auto r = request(server.url("/x"), "x.bin", 1);
    r.knownSize = 4 * MiB;
    auto running = collect(engine().download(r));
    ASSERT_TRUE(test::waitUntil([&]() { return server.requestsFor("/x").size() == 1; }));
    engine().cancel(r.taskId);
    const Outcome o = runSync(std::move(running));
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.hasFinal());
    test::spin(200ms);
    EXPECT_EQ(server.requestsFor("/x").size(), 1);
}

// Marks set for a task id that has no run yet must not reach the run that starts later under that
// id. A cancel left in force would end it without a file, and a pause left in force would hold it
// until the time limit.
TEST_F(EngineTest, ACancelMarkFromBeforeTheRunIsCleared) {
    TestHttpServer server;
    const QByteArray data = pattern(300000, 21);
    serveFile(server, "/k", data);
    auto r = request(server.url("/k"), "k.bin", 2);
    engine().cancel(r.taskId);
    engine().pause(r.taskId);
    const Outcome o = run(r);
    ASSERT_FALSE(o.error);
    ASSERT_TRUE(o.hasFinal());
    EXPECT_EQ(readFile(r.outputPath), data);
}

// The server states the right range but sends 64 KiB more than it covers. The surplus of the first
// chunk would fall on the beginning of the second, at 6 MiB, so the engine has to stop writing at
// the chunk's own end whatever the body holds.
TEST_F(EngineTest, A206LongerThanAskedNeverWritesPastItsChunk) {
    TestHttpServer server;
    const QByteArray data = pattern(12 * MiB, 23);
    server.route("/l", [data](const Request &req) {
        const auto [from, to] = rangeOf(req);
        Response r;
        r.status = 206;
        r.body = data.mid(from, to - from + 1) + QByteArray(64 * 1024, '\xff');
        r.header("Content-Range", QStringLiteral("bytes %1-%2/%3").arg(from).arg(to).arg(data.size()).toLatin1());
        // The order makes the test sharp: if the second chunk were stored last, its correct bytes
        // would cover the surplus of the first and the mistake would not show in the file.
        if (from == 0) r.headerDelayMs = 300; // the second chunk is stored first
        return r;
    });
    auto r = request(server.url("/l"), "l.bin", 2);
    r.knownSize = data.size();
    const Outcome o = run(r);
    ASSERT_FALSE(o.error) << o.error->toStdString();
    EXPECT_EQ(readFile(r.outputPath), data);
}

// The name in Content-Disposition takes precedence over the one in the request, n.bin, so the
// result can meet a file the request knew nothing about. It must then go to the next free name.
TEST_F(EngineTest, AServerNameNeverReplacesAnotherFileOfTheFolder) {
    TestHttpServer server;
    const QByteArray data = pattern(3 * MiB, 25);
    serveFile(server, "/n", data, [](const Request &, Response &r) { r.header("Content-Disposition", "attachment; filename=\"report.pdf\""); });
    const QString userFile = dir.filePath("report.pdf");
    {
        QFile f(userFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the first task's file");
    }
    auto r = request(server.url("/n"), "n.bin", 2);
    r.knownSize = data.size();
    const Outcome o = run(r);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(*o.events.last().filePath, dir.filePath("report (1).pdf")) << "the next free name of the server's";
    EXPECT_EQ(readFile(dir.filePath("report (1).pdf")), data);
    EXPECT_EQ(readFile(userFile), "the first task's file");

    // Without a clash the server's name is used.
    QFile::remove(userFile);
    // The first result, "report (1).pdf", is still there, but only the plain name counts for the
    // choice: it is free again, so it is used without a number.
    const Outcome again = run(r);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(*again.events.last().filePath, userFile);
    EXPECT_EQ(readFile(userFile), data);
}

// Names a server may send are made harmless by replacement and not by cutting: separators and
// control characters become "_", so "../../x" turns into ".._.._x" and not into x. The folder
// holds files named victim, x and existing.pdf, so a name that is cut at a NUL or at its last
// separator would meet one of them.
TEST_F(EngineTest, HostileServerNamesStayInsideTheFolderAndNeverReplaceAUserFile) {
    const QByteArray data = pattern(200000, 26);
    const QString longName = QString(300, QLatin1Char('n')) + QStringLiteral(".bin");
    const struct {
        const char *disposition;
        const char *expected; // the finished file's name
    } cases[] = {
        {"attachment; filename*=UTF-8''victim%00.txt", "victim_.txt"},
        {"attachment; filename*=UTF-8''a%01b%1Bc%7F.txt", "a_b_c_.txt"},
        {"attachment; filename=\"..\"", "__"},
        {"attachment; filename=\"../../x\"", ".._.._x"},
        {"attachment; filename*=UTF-8''..%2F..%2Fx", ".._.._x"},
        {"attachment; filename=\"/tmp/abs.bin\"", "_tmp_abs.bin"},
        {"attachment; filename=\"existing.pdf\"", "existing (1).pdf"}, // taken: the next free name
        {"attachment; filename=\"victim\"", "victim (1)"},
        {nullptr, "out.bin"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString folder = dir.filePath(QStringLiteral("case%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QStringList userFiles{"victim", "x", "existing.pdf"};
        for (const QString &name : userFiles) {
            QFile f(QDir(folder).filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("user");
        }
        TestHttpServer server;
        // The row without a disposition stands for the overlong name, 300 letters and ".bin",
        // which is built at run time because it does not fit a literal in the table.
        const QByteArray disposition = c.disposition ? QByteArray(c.disposition)
                                                     : "attachment; filename=\"" + longName.toLatin1() + "\"";
        serveFile(server, "/h", data, [disposition](const Request &, Response &r) { r.header("Content-Disposition", disposition); });
        for (int connections : {1, 4}) {
            ChunkedDownloadRequest r = request(server.url("/h"), QString(), connections);
            r.outputPath = QDir(folder).filePath("out.bin");
            const Outcome o = run(r);
            ASSERT_FALSE(o.error) << o.error->toStdString();
            const QString finished = *o.events.last().filePath;
            // Compares absolute paths of the folder, so a name that led elsewhere is found even if
            // its last part looks right.
            EXPECT_EQ(QFileInfo(finished).absolutePath(), QFileInfo(folder).absoluteFilePath()) << finished.toStdString();
            const QString name = QFileInfo(finished).fileName();
            if (c.disposition)
                EXPECT_EQ(name, QString::fromUtf8(c.expected)) << c.disposition;
            else
                EXPECT_EQ(name, QString(251, QLatin1Char('n')) + QStringLiteral(".bin"));
            EXPECT_EQ(readFile(finished), data);
            // Frees the name for the second connection count; otherwise that run would find it
            // taken and end with a number added.
            QFile::remove(finished);
            for (const QString &user : userFiles) EXPECT_EQ(readFile(QDir(folder).filePath(user)), "user") << user.toStdString();
        }
        // Nothing was written beside the case folders.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), n);
    }
}

namespace {

// Resident memory of this process in KiB.
using test::residentKiB;

// A 206 of data[from..to] stating `stated` as its range.
Response partial(const QByteArray &data, qint64 from, qint64 to, const QByteArray &stated) {
    // Body and stated range are separate arguments, so a caller can tell the truth in one and not
    // in the other.
    Response r;
    r.status = 206;
    r.body = data.mid(from, to - from + 1);
    r.header("Content-Type", "application/octet-stream").header("Content-Range", "bytes " + stated);
    return r;
}

QByteArray rangeText(qint64 from, qint64 to, qint64 total) {
    // Gives the form "0-99/100": both ends inclusive, then the total, so for a whole file of n
    // bytes the last byte is n - 1.
    return QByteArray::number(from) + "-" + QByteArray::number(to) + "/" + QByteArray::number(total);
}

} // namespace

// A server may contradict itself, and the run may then end in two ways only: the exact file, where
// some honest way to it remains, or an error that says what was wrong. A finished file with wrong
// bytes is the outcome ruled out by each row.
TEST_F(EngineTest, LyingServersEndInAClearFailureOrAByteExactFile) {
    struct Case {
        const char *name;
        qint64 size;
        std::function<Response(const QByteArray &, const Request &)> answer;
        const char *error; // nullptr: the file must be byte-exact
    };
    const auto whole = [](const QByteArray &data) {
        Response r;
        r.body = data;
        r.header("Content-Type", "application/octet-stream");
        return r;
    };
    const Case cases[] = {
        {"every range answered with the file's first bytes", 6 * MiB,
         [](const QByteArray &d, const Request &q) {
             // Whatever is asked, the answer holds as many bytes from the start of the file and
             // says so openly. Such an answer is wrong for the later chunks, but for "bytes=0-" it
             // is the whole file, and through that request the download can still succeed.
             auto [from, to] = rangeOf(q);
             if (from < 0) return Response{};
             if (to < 0) to = d.size() - 1;
             return partial(d, 0, to - from, rangeText(0, to - from, d.size()));
         },
         nullptr},
        {"a wrong total", 6 * MiB,
         [whole](const QByteArray &d, const Request &q) {
             auto [from, to] = rangeOf(q);
             if (from < 0) return whole(d);
             if (to < 0) to = d.size() - 1;
             // Position and bytes are right and only the total is off: the HEAD says 6291456 and
             // the ranges say 6292456. The result must be the real file, without the 1000 bytes
             // that do not exist.
             return partial(d, from, to, rangeText(from, to, d.size() + 1000));
         },
         nullptr},
        {"HEAD smaller than the 206 total", 6 * MiB,
         [](const QByteArray &d, const Request &q) {
             if (q.method == "HEAD") {
                 Response r;
                 // The HEAD declares 4 MiB for a file of 6 MiB. A run that believed it to the end
                 // would store a file that looks complete and lacks its last 2 MiB.
                 r.declaredLength = d.size() - 2 * MiB;
                 return r;
             }
             auto [from, to] = rangeOf(q);
             if (to < 0) to = d.size() - 1;
             to = std::min<qint64>(to, d.size() - 1);
             return partial(d, from, to, rangeText(from, to, d.size()));
         },
         nullptr},
        {"bytes=0- answered from byte 100, a plain GET in full", 100000,
         [whole](const QByteArray &d, const Request &q) {
             // A request without a range is answered honestly, so there is a way out: after the
             // wrong part the engine can ask again for the plain file. The next row closes that
             // way too and must end in the error.
             if (rangeOf(q).first < 0) return whole(d);
             return partial(d, 100, d.size() - 1, rangeText(100, d.size() - 1, d.size()));
         },
         nullptr},
        {"bytes=0- answered from byte 100, a plain GET too", 100000,
         [](const QByteArray &d, const Request &) { return partial(d, 100, d.size() - 1, rangeText(100, d.size() - 1, d.size())); },
         "The server answered with a part of the file other than the one asked for (bytes 100-99999/100000)"},
        {"every range answered 100 bytes on", 6 * MiB,
         [](const QByteArray &d, const Request &q) {
             auto [from, to] = rangeOf(q);
             if (to < 0) to = d.size() - 1;
             // Each range is answered from 100 bytes further on, with a Content-Range that admits
             // it. The min keeps the shifted start inside the file for a request near its end.
             const qint64 shifted = std::min<qint64>(from + 100, d.size() - 1);
             return partial(d, shifted, to, rangeText(shifted, to, d.size()));
         },
         "The server answered with a part of the file other than the one asked for"},
        {"gzip, one stream", 100000,
         [](const QByteArray &d, const Request &) {
             Response r;
             // qCompress puts four bytes with the length in front of its zlib data, and mid(4)
             // removes them. The label in Content-Encoding is what the error speaks of; the
             // segmented row below sends the same label over unchanged bytes and expects the same
             // text.
             r.body = qCompress(d).mid(4);
             r.header("Content-Type", "application/octet-stream").header("Content-Encoding", "gzip");
             return r;
         },
         "The server sent the file encoded (gzip) although it was asked for the file as it is"},
        {"gzip, segmented", 6 * MiB,
         [](const QByteArray &d, const Request &q) {
             auto [from, to] = rangeOf(q);
             if (to < 0) to = d.size() - 1;
             Response r = partial(d, from, to, rangeText(from, to, d.size()));
             r.header("Content-Encoding", "gzip");
             return r;
         },
         "The server sent the file encoded (gzip) although it was asked for the file as it is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        const QByteArray data = pattern(c.size, 31);
        const auto answer = c.answer;
        server.route("/f", [data, answer](const Request &q) { return answer(data, q); });
        // The counter makes the names differ from row to row, so the files left by a failed row
        // are not taken up by the next.
        const auto r = request(server.url("/f"), QStringLiteral("lie%1.bin").arg(counter), 4);
        const Outcome o = run(r);
        if (c.error) {
            ASSERT_TRUE(o.error.has_value());
            EXPECT_TRUE(o.error->contains(QString::fromUtf8(c.error))) << o.error->toStdString();
            EXPECT_FALSE(o.hasFinal());
            EXPECT_FALSE(QFile::exists(r.outputPath));
        } else {
            ASSERT_FALSE(o.error.has_value()) << o.error->toStdString();
            ASSERT_TRUE(o.hasFinal());
            EXPECT_TRUE(readFile(*o.events.last().filePath) == data);
        }
    }
}

// The largest qint64 as a size reaches the engine by each path it has: the HEAD, the total of a
// range, the request's own knownSize and the length of the stream's answer. The same error must
// come each time, before space is set aside or a plan is built.
TEST_F(EngineTest, AbsurdSizesFailAtOnceWithAClearErrorAndFlatMemory) {
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    const struct {
        const char *name;
        std::function<Response(const Request &)> answer;
        std::optional<qint64> knownSize;
        std::optional<qint64> cap;
    } cases[] = {
        {"HEAD Content-Length 2^63-1",
         [](const Request &) {
             Response r;
             r.declaredLength = huge;
             r.body = "x";
             return r;
         },
         std::nullopt, std::nullopt},
        {"HEAD Content-Length 2^63-1, chunk cap",
         [](const Request &) {
             Response r;
             // With a cap of 8 MiB, 2^23 bytes, a size of 2^63 - 1 would need about 2^40 chunks. A
             // list of them could not be held in memory, so the check for free space has to come
             // before the division.
             r.declaredLength = huge;
             r.body = "x";
             return r;
         },
         std::nullopt, 8 * MiB},
        {"range total /9223372036854775807",
         [](const Request &q) {
             if (q.method == "HEAD") {
                 Response r;
                 r.omitContentLength = true;
                 r.closeAfter = true;
                 return r;
             }
             Response r = partial("x", 0, 0, "0-0/9223372036854775807");
             return r;
         },
         std::nullopt, std::nullopt},
        {"known size 2^63-1", [](const Request &) { return Response::text(200, "x"); }, huge, 8 * MiB},
        {"one stream of Content-Length 2^63-1",
         [](const Request &q) {
             Response r;
             r.status = rangeOf(q).first >= 0 ? 206 : 200;
             r.declaredLength = huge;
             r.body = "x";
             // The range ends at 2^63 - 2, so its length, last byte + 1, is just the largest
             // qint64; one step more in such a sum would overflow. The known size of 1000 lets the
             // run begin as one stream, so the huge number is first met in the answer itself.
             if (r.status == 206) r.header("Content-Range", "bytes 0-9223372036854775806/9223372036854775807");
             return r;
         },
         1000, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.route("/a", c.answer);
        auto r = request(server.url("/a"), QStringLiteral("absurd%1.bin").arg(counter), 8);
        r.knownSize = c.knownSize;
        r.maxChunkBytes = c.cap;
        const qint64 before = residentKiB();
        const Outcome o = run(r, 20s);
        ASSERT_TRUE(o.error.has_value());
        EXPECT_TRUE(o.error->startsWith(QStringLiteral("Not enough free space for "))) << o.error->toStdString();
        // Both readings are in KiB, so the allowance is 64 MiB, enough for the ordinary work of a
        // run and far too little for anything that grows with the stated size.
        EXPECT_LT(residentKiB() - before, 64 * 1024);
        // The part file may be missing or empty, but it must not have been given a length.
        EXPECT_FALSE(QFile::exists(r.outputPath + ".download") && QFileInfo(r.outputPath + ".download").size() > 0);
    }
}

// If-Range asks for a part on the condition that the file still has the stored tag; otherwise the
// server sends the new file whole with status 200. The rows cover the file unchanged, the change
// noticed beforehand from the HEAD, and the change noticed only from the answer to the conditional
// range.
TEST_F(EngineTest, AResumeAsksIfRangeAndAChangedFileStartsAfresh) {
    const qint64 size = 4 * MiB;
    const QByteArray before = pattern(size, 41);
    const QByteArray after = pattern(size, 42);
    const struct {
        const char *name;
        bool changed;
        bool headKnowsTag; // false: the size is given, so no HEAD is asked
    } cases[] = {{"unchanged", false, true}, {"changed, seen by HEAD", true, true}, {"changed, seen by If-Range", true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        const QByteArray current = c.changed ? after : before;
        const QByteArray tag = c.changed ? "\"v2\"" : "\"v1\"";
        const bool headKnowsTag = c.headKnowsTag;
        server.route("/r", [current, tag, headKnowsTag](const Request &q) {
            Response r;
            r.body = current;
            r.header("Content-Type", "application/octet-stream");
            if (q.method != "HEAD" || headKnowsTag) r.header("ETag", tag);
            const auto [from, to] = rangeOf(q);
            // Plays a server that follows If-Range: a range is served when no condition was set or
            // when the tag still matches, and in the remaining case the answer falls through to
            // the full body below.
            const bool fresh = !q.hasHeader("If-Range") || q.header("If-Range") == tag;
            if (from >= 0 && fresh) return partial(current, from, to < 0 ? current.size() - 1 : to, rangeText(from, to < 0 ? current.size() - 1 : to, current.size())).header("ETag", tag);
            return r;
        });
        auto r = request(server.url("/r"), QStringLiteral("resume%1.bin").arg(counter), 2);
        if (!c.headKnowsTag) r.knownSize = size;
        // A first run stored the first chunk of the old file and its tag.
        auto chunks = Steps::buildChunks(size, 2, std::nullopt);
        ASSERT_EQ(chunks.size(), 2);
        chunks[0].written = chunks[0].length();
        {
            QFile part(r.outputPath + ".download");
            ASSERT_TRUE(part.open(QIODevice::WriteOnly));
            part.write(before.left(chunks[0].length()));
            // Gives the part file its full length, as an interrupted run leaves it, with the
            // second chunk still unwritten.
            part.resize(size);
        }
        Steps::saveMeta(r.outputPath + ".download.meta", r.url, size, chunks, QStringLiteral("\"v1\""));

        const Outcome o = run(r);
        ASSERT_FALSE(o.error.has_value()) << o.error->toStdString();
        EXPECT_TRUE(readFile(*o.events.last().filePath) == current);
        QList<Request> gets;
        for (const auto &q : server.requestsFor("/r"))
            if (q.method != "HEAD") gets << q;
        ASSERT_FALSE(gets.isEmpty());
        if (!c.changed) {
            // The stored chunk is not asked again; the other is asked if the file is still "v1".
            ASSERT_EQ(gets.size(), 1);
            // The request for the missing chunk starts at 2 MiB and carries the stored tag, so a
            // file replaced in the meantime could not be joined to the old first half.
            EXPECT_EQ(rangeOf(gets[0]).first, chunks[1].start);
            EXPECT_EQ(gets[0].header("If-Range"), "\"v1\"");
        } else if (c.headKnowsTag) {
            // The HEAD's tag differs from the stored one: everything from byte 0, nothing conditional.
            for (const auto &q : gets) EXPECT_FALSE(q.hasHeader("If-Range"));
            EXPECT_EQ(rangeOf(gets[0]).first, 0);
        } else {
            // The conditional range got the whole new file (200): afresh as one stream from byte 0.
            EXPECT_EQ(gets.first().header("If-Range"), "\"v1\"");
            // The last GET matters here and the first one above: the conditional request came
            // first and failed its condition, and the new start from byte 0 must drop the tag,
            // which belongs to the old file.
            EXPECT_EQ(rangeOf(gets.last()).first, 0);
            EXPECT_FALSE(gets.last().hasHeader("If-Range"));
        }
    }
}

// Origin is made from the referer as scheme, host and port. The port 8080 is kept, while 443 is
// left out as the default of https. A referer that is not http or https, or not an address at all,
// gives no Origin but is still sent unchanged as Referer.
TEST_F(EngineTest, RefererAndCookieGoWithEveryRequestAndOriginIsDerived) {
    struct Case {
        const char *referer;
        const char *origin; // nullptr: no Origin header
    } cases[] = {{"https://site.example/page?x=1", "https://site.example"},
                 {"http://site.example:8080/p", "http://site.example:8080"},
                 {"https://site.example:443/p", "https://site.example"},
                 {"ftp://site.example/p", nullptr},
                 {"not a url", nullptr}};
    for (const auto &c : cases) {
        TestHttpServer server;
        serveFile(server, "/h", pattern(5000, 27));
        auto r = request(server.url("/h"), "h.bin", 1);
        r.cookie = QStringLiteral("sid=abc");
        r.refererHeader = QString::fromLatin1(c.referer);
        const Outcome o = run(r);
        ASSERT_FALSE(o.error);
        const auto reqs = server.requestsFor("/h");
        // Without this check an empty log would pass, as the loop would have nothing to compare.
        // No size is given, so the loop covers the HEAD as well as the GET.
        ASSERT_FALSE(reqs.isEmpty());
        for (const auto &q : reqs) {
            EXPECT_EQ(q.header("Cookie"), "sid=abc");
            EXPECT_EQ(q.header("Referer"), c.referer);
            EXPECT_EQ(q.hasHeader("Origin"), c.origin != nullptr) << c.referer;
            if (c.origin) {
                EXPECT_EQ(q.header("Origin"), c.origin);
            }
        }
    }
}
