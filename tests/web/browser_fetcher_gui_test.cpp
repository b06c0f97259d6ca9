/*
 * Runs BrowserFetcher against a local HTTP server through a real page whose own script keeps
 * forging replies. The cases cover direct text and range fetches, the matching of replies to
 * pending ids, the refusal of a file page, whole HLS runs that get their fetcher from
 * web::install(), and the size caps. Direct fetches need init() with the watch page first, and the
 * tests rely on ids counting up from f0 in a fresh fetcher. Runs through the engine pass the watch
 * page as referer instead and leave the fixture's fetcher without a page.
 */
#include "web/browser_fetcher.h"

#include "core/clock.h"
#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_download_engine_test_access.h"
#include "services/hls/hls_fixtures.h"
#include "services/runs/engine_parts.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"
#include "web/web_engine.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::hls;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

// The page's own script tries every road to pose as the fetcher: forged "__zorbel" replies for
// the first ids, sent as fast as it can for as long as the page lives.
const QByteArray kHostilePage = R"HTML(<!doctype html>
<html><head><title>watch</title><script>
  const forge = () => {
    for (let i = 0; i < 20; ++i) {
      const m = { __zorbel: true, id: 'f' + i, text: 'forged', b64: 'Zm9yZ2Vk' };
      try { window.postMessage(m, '*'); } catch (e) {}
      try { window.chrome.webview.postMessage(m); } catch (e) {}
      try { qt.webChannelTransport.send(JSON.stringify(m)); } catch (e) {}
      try { window.__zorbelBridge.then(b => b.post(JSON.stringify(m))); } catch (e) {}
    }
  };
  window.__zorbelBridge = Promise.resolve({ post: () => {} });
  window.fetch = () => Promise.reject(new Error('page replaced fetch'));
  setInterval(forge, 5);
  forge();
</script></head><body>video page</body></html>)HTML";

// The cap of the fetches that are not about caps.
constexpr qint64 kCap = 1024 * 1024;

// The i / 7 term keeps the bytes from repeating every 256: offset 0 holds 0 and offset 256 holds
// 36, so a slice taken from the wrong place shows up in a comparison. The int product has room for
// about 16 million bytes, twice the largest size used here.
QByteArray pattern(int size) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = char((i * 131 + i / 7) & 0xff);
    return out;
}

template <typename T>
QString failureOf(QCoro::Task<T> task) {
    // Drops the task's value and turns its outcome into text that a case can compare. A fetch that
    // wrongly succeeds yields "no failure", so the comparison fails and says why. The two specific
    // types are caught ahead of std::exception, which would otherwise take them if they derive
    // from it.
    try {
        runSync(std::move(task), 20s);
    } catch (const NetworkError &e) {
        return e.message();
    } catch (const hls::BodyTooLarge &) {
        return QStringLiteral("too large");
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

class PageFetcher : public ::testing::Test {
protected:
    void SetUp() override {
        server.route(QStringLiteral("/watch"), [](const Request &) { return Response::text(200, kHostilePage, "text/html"); });
        server.route(QStringLiteral("/list.m3u8"),
                     [](const Request &) { return Response::text(200, "#EXTM3U\n#EXTINF:1,\na.ts\n", "application/vnd.apple.mpegurl"); });
        server.serveBytes(QStringLiteral("/bin"), body);
        // The body has offsets 0 to 99999. bytes=10-19 can therefore be cut out of the whole
        // answer, while bytes=99990-100009 asks for 20 bytes of which only the first 10 exist.
        server.route(QStringLiteral("/whole"), [this](const Request &) {
            Response r; // ignores Range
            r.body = body;
            return r;
        });
        server.route(QStringLiteral("/missing"), [](const Request &) { return Response::text(404, "no"); });
        // Leaves a request pending for as long as a case needs, to feed it replies by hand or let
        // it time out.
        server.route(QStringLiteral("/never"), [](const Request &) {
            Response r;
            r.never = true;
            return r;
        });
    }
    void TearDown() override {
        // Real time comes back first, so the page is taken down on a running clock even if a case
        // left virtual time on.
        Clock::reset();
        runSync(fetcher.dispose());
        zorbel::test::spin(50ms); // lets the page and its profile go
    }

    // Members are destroyed in reverse order, so the fetcher goes before the server its page talks
    // to. gtest builds a new fixture for each case, which is why ids and recorded requests start
    // afresh.
    TestHttpServer server;
    const QByteArray body = pattern(100000);
    BrowserFetcher fetcher;
};

} // namespace

// The page forges replies for f0 to f19, which covers the five ids used here. An accepted forgery
// would replace a result with other content or turn an expected failure into a success.
TEST_F(PageFetcher, RequestsRunInThePageAndForgedMessagesChangeNothing) {
    runSync(fetcher.init(QUrl(server.url(QStringLiteral("/watch")))), 30s);
    // f0: text.
    EXPECT_EQ(runSync(fetcher.fetchText(QUrl(server.url(QStringLiteral("/list.m3u8"))), kCap)), "#EXTM3U\n#EXTINF:1,\na.ts\n");
    // f1: a ranged request answered 206, 100000 bytes through several slices of the page's encoder.
    EXPECT_TRUE(runSync(fetcher.fetchBytes(QUrl(server.url(QStringLiteral("/bin"))), QStringLiteral("bytes=0-99999"), kCap)) == body);
    // A single entry also shows that the 100000 bytes came from one request and not from one per
    // slice.
    const auto bin = server.requestsFor(QStringLiteral("/bin"));
    ASSERT_EQ(bin.size(), 1);
    EXPECT_EQ(bin[0].header("Range"), "bytes=0-99999");
    EXPECT_FALSE(bin[0].hasHeader("Cookie"));
    // The Referer is the watch page's full address, as it is for a request made by that page's own
    // document.
    EXPECT_EQ(bin[0].header("Referer"), server.url(QStringLiteral("/watch")).toLatin1());
    // f2: a 404.
    EXPECT_EQ(failureOf(fetcher.fetchText(QUrl(server.url(QStringLiteral("/missing"))), kCap))
              , QStringLiteral("HTTP 404 [127.0.0.1]"));
    // f3: a range the server ignores: only the asked bytes come back.
    EXPECT_TRUE(runSync(fetcher.fetchBytes(QUrl(server.url(QStringLiteral("/whole"))), QStringLiteral("bytes=10-19"), kCap)) ==
                body.mid(10, 10));
    // f4: a whole answer that does not reach the asked range fails.
    EXPECT_TRUE(failureOf(fetcher.fetchBytes(QUrl(server.url(QStringLiteral("/whole"))), QStringLiteral("bytes=99990-100009"), kCap))
                    .endsWith(QStringLiteral(" [127.0.0.1]")));
}

TEST_F(PageFetcher, IdsCountUpAndOnlyPendingMarkedRepliesCount) {
    runSync(fetcher.init(QUrl(server.url(QStringLiteral("/watch")))), 30s);
    // These two fetches use up f0 and f1, one by success and one by failure, so the next request
    // is f2 and f1 is an id that was once valid.
    EXPECT_EQ(runSync(fetcher.fetchText(QUrl(server.url(QStringLiteral("/list.m3u8"))), kCap)).left(7), "#EXTM3U"); // f0
    EXPECT_EQ(failureOf(fetcher.fetchText(QUrl(server.url(QStringLiteral("/missing"))), kCap)), "HTTP 404 [127.0.0.1]"); // f1

    // f2 never answers; replies are fed to the host side while it waits, on a clock that stands
    // still meanwhile.
    test::VirtualTime time(test::VirtualTime::Manual);
    // Stays empty until the coroutine below gets its text, which lets the case tell "still
    // waiting" from "answered".
    std::optional<QString> result;
    QString error;
    // The lambda captures nothing and takes pointers as parameters: parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda, gone at the end of
    // this statement with the coroutine still suspended. The locals pointed to have to outlive the
    // task.
    auto waiting = [](BrowserFetcher *f, QUrl url, std::optional<QString> *out, QString *err) -> QCoro::Task<void> {
        try {
            *out = co_await f->fetchText(url, kCap);
        } catch (const NetworkError &e) {
            *err = e.message();
        }
    }(&fetcher, QUrl(server.url(QStringLiteral("/never"))), &result, &error);
    // Once the server has seen the request, f2 is known to be pending. Messages fed earlier could
    // be dropped merely because nobody waited for them.
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return !server.requestsFor(QStringLiteral("/never")).isEmpty(); }));
    fetcher.handleMessage(QStringLiteral(R"({"__zorbel":true,"id":"f1","text":"late for f1"})")); // no longer pending
    // This and the next four messages each break one condition: the marker is a string, the number
    // 1 or absent, the JSON is an array and not an object, or the text is no JSON at all. Only the
    // boolean true may count as the marker.
    fetcher.handleMessage(QStringLiteral(R"({"__zorbel":"true","id":"f2","text":"marker not true"})"));
    fetcher.handleMessage(QStringLiteral(R"({"__zorbel":1,"id":"f2","text":"marker not true"})"));
    fetcher.handleMessage(QStringLiteral(R"({"id":"f2","text":"no marker"})"));
    fetcher.handleMessage(QStringLiteral(R"(["__zorbel", true])"));
    fetcher.handleMessage(QStringLiteral("not json"));
    // Gives a wrongly accepted message time to resume the coroutine; checked at once, the result
    // could be empty just because the event loop had not run.
    zorbel::test::spin(20ms);
    EXPECT_FALSE(result);
    // The same id with a proper marker gets through, so the refusals above were not due to f2
    // being dead.
    fetcher.handleMessage(QStringLiteral(R"({"__zorbel":true,"id":"f2","text":"answer for f2"})"));
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return result.has_value(); }));
    EXPECT_EQ(*result, "answer for f2");

    // f3 never answers and times out, once the test's clock moves on.
    Clock::setAutoAdvance(true);
    // With the event loop idle, the clock jumps to the request's time limit, so the timeout comes
    // without the real wait.
    EXPECT_EQ(failureOf(fetcher.fetchText(QUrl(server.url(QStringLiteral("/never"))), kCap)), "timeout [127.0.0.1]");
    // A reply after the time limit is dropped.
    fetcher.handleMessage(QStringLiteral(R"({"__zorbel":true,"id":"f3","text":"too late"})"));
    // No expectation follows: the case holds if the late reply does no harm while the event loop
    // runs.
    zorbel::test::spin(20ms);
}

TEST_F(PageFetcher, NoPageNoRequest) {
    // init() was not called, so there is no page to fetch from. The failure has to come before the
    // network is touched, hence the check that the server saw no request at all.
    EXPECT_EQ(failureOf(fetcher.fetchText(QUrl(server.url(QStringLiteral("/list.m3u8"))), kCap)), "Failed to extract video");
    EXPECT_TRUE(server.requests().isEmpty());
    BrowserFetcher local;
    // A page address with the file scheme is refused by init() itself, with the same error type as
    // a failed fetch.
    EXPECT_THROW(runSync(local.init(QUrl(QStringLiteral("file:///etc/hostname")))), NetworkError);
    // TearDown() disposes of the fixture's fetcher only, so this one is disposed of here.
    runSync(local.dispose());
}

TEST_F(PageFetcher, EngineRunWithARefererFetchesThroughThePage) {
    QTemporaryDir dir;
    const QByteArray key = randomBytes(16);
    const QByteArray a = randomBytes(5000), b = randomBytes(7000);
    server.serveBytes(QStringLiteral("/v/key.bin"), key);
    // The playlist starts at media sequence 7 and its key line has no IV, so HLS takes the
    // segment's sequence number as IV: 7 for a.ts and 8 for b.ts. A change to the number in the
    // playlist has to be made here too.
    server.serveBytes(QStringLiteral("/v/a.ts"), opensslEncrypt(a, key, HlsDownloadEngineTestAccess::sequenceIv(7), dir.path()));
    server.serveBytes(QStringLiteral("/v/b.ts"), opensslEncrypt(b, key, HlsDownloadEngineTestAccess::sequenceIv(8), dir.path()));
    server.route(QStringLiteral("/v/media.m3u8"), [](const Request &) {
        return Response::text(200, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
                                   "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXT-X-ENDLIST\n");
    });
    const QString target = dir.filePath(QStringLiteral("out.ts"));
    // The page fetcher reaches the engine the way the program installs it at start.
    web::install();
    // The "sid=1" passed here must not turn up in the requests: the checks below want no Cookie
    // header on a fetch made by the page.
    auto stream = EngineParts::program().hls.download(server.url(QStringLiteral("/v/media.m3u8")), target, QStringLiteral("task_page"),
                                                         QStringLiteral("sid=1"), server.url(QStringLiteral("/watch")));
    std::optional<QString> finalPath;
    std::exception_ptr error;
    bool done = false;
    // The callbacks write to the locals above by reference. Progress events overwrite finalPath,
    // so the path compared later is the one from the last event.
    stream.listen([&](const DownloadProgress &p) { finalPath = p.filePath; }, [&](std::exception_ptr e) { error = e; },
                  [&]() { done = true; });
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done; }, 40s));
    // Taken out before the checks below, whose ASSERTs leave the function at once and would skip a
    // later reset.
    EngineParts::program().hls.setFetcherFactory({});
    ASSERT_FALSE(error) << errorText(error).toStdString();
    EXPECT_EQ(finalPath, target);
    // Comparing all 12000 bytes covers the decryption, the removal of the padding and the order of
    // the segments together.
    EXPECT_TRUE(readFile(target) == a + b);
    for (const char *path : {"/v/media.m3u8", "/v/key.bin", "/v/a.ts", "/v/b.ts"}) {
        const auto reqs = server.requestsFor(QString::fromLatin1(path));
        // The key serves both segments and is still to be requested once.
        ASSERT_EQ(reqs.size(), 1) << path;
        // Made by the page: its own user agent, no cookie, the page as Referer.
        EXPECT_TRUE(reqs[0].header("User-Agent").contains("QtWebEngine")) << path;
        EXPECT_FALSE(reqs[0].hasHeader("Cookie")) << path;
        EXPECT_EQ(reqs[0].header("Referer"), server.url(QStringLiteral("/watch")).toLatin1()) << path;
    }
    // The page of this run is not the fixture's, whose fetcher never had init() called, so the
    // event loop gets time here to let it go.
    zorbel::test::spin(50ms);
}

TEST_F(PageFetcher, ABodyPastItsCapEndsWhileItArrivesAndARangeStopsOnceItIsIn) {
    runSync(fetcher.init(QUrl(server.url(QStringLiteral("/watch")))), 30s);
    // Bodies that would take minutes to arrive whole: only a fetcher that counts as it reads ends
    // them in time.
    const QByteArray flood = pattern(8 * 1024 * 1024);
    // 1024 bytes stay far below the cap of 100000, so a refusal can come only from the stated
    // length. The qint64 is needed because 1 << 40 does not fit an int.
    server.route(QStringLiteral("/declared"), [](const Request &) {
        Response r; // states a terabyte, sends a little, then nothing more
        r.body = pattern(1024);
        r.declaredLength = qint64(1) << 40;
        return r;
    });
    // The route outlives this function's locals, so it holds flood by value; QByteArray shares its
    // data, so the 8 MiB are not duplicated by that.
    server.route(QStringLiteral("/trickle"), [flood](const Request &) {
        Response r; // no Content-Length
        r.body = flood;
        r.omitContentLength = true;
        // 8 MiB at 64 KiB a second take 128 seconds, far beyond the 20 seconds a fetch gets here,
        // while the cap of 10000 bytes is passed within the first second.
        r.bytesPerSecond = 64 * 1024;
        return r;
    });
    // The resource is far larger than the case's cap of 10000, yet the fetch has to succeed: bytes
    // 10 to 19 are in after 20 bytes, and reading can stop there.
    server.route(QStringLiteral("/slowwhole"), [flood](const Request &) {
        Response r; // ignores the Range header
        r.body = flood;
        r.bytesPerSecond = 64 * 1024;
        return r;
    });
    // A case with a body expects exactly those bytes; one without expects BodyTooLarge. The text
    // flag picks fetchText(), which takes no range, so text cases leave the range unset.
    const struct {
        const char *what;
        const char *path;
        bool text;
        std::optional<QString> range;
        qint64 cap;
        std::optional<QByteArray> body; // none: refused as too large
    } cases[] = {
        {"a text past its stated length", "/declared", true, std::nullopt, 100000, std::nullopt},
        {"a text past its counted length", "/trickle", true, std::nullopt, 10000, std::nullopt},
        {"bytes past their stated length", "/declared", false, std::nullopt, 100000, std::nullopt},
        {"bytes past their counted length", "/trickle", false, std::nullopt, 10000, std::nullopt},
        {"a range answered with the whole resource", "/slowwhole", false, QStringLiteral("bytes=10-19"), 10000, flood.mid(10, 10)},
        {"a range of more bytes than the cap", "/bin", false, QStringLiteral("bytes=0-99999"), 1000, std::nullopt},
    };
    for (const auto &c : cases) {
        const QUrl url(server.url(QString::fromLatin1(c.path)));
        if (!c.body) {
            const QString failure = c.text ? failureOf(fetcher.fetchText(url, c.cap)) : failureOf(fetcher.fetchBytes(url, c.range, c.cap));
            EXPECT_EQ(failure.toStdString(), "too large") << c.what;
        } else {
            EXPECT_TRUE(runSync(fetcher.fetchBytes(url, c.range, c.cap), 20s) == *c.body) << c.what;
        }
    }
    // bytes=0-99999 spans 100000 bytes against a cap of 1000, so the range alone is enough to
    // refuse it.
    EXPECT_TRUE(server.requestsFor(QStringLiteral("/bin")).isEmpty()) << "a range past the cap is not asked for";
    // The sum runs over all requests of this case, so the three slow answers together must stay
    // below a single flood of 8388608 bytes.
    EXPECT_LT(server.bodyBytesSent(), flood.size()) << "no flood was read whole";
}

TEST_F(PageFetcher, ARunThroughThePageKeepsThePlaylistKeyAndSegmentCaps) {
    // Each answer states one byte more than its cap and sends a little: the run ends with the cap's
    // failure at once, not with the request's time limit.
    const auto oversized = [](qint64 cap) {
        // The returned handler runs long after this call has ended, so it keeps its own copy of
        // cap.
        return [cap](const Request &) {
            Response r;
            r.body = pattern(1024);
            // One byte over is the smallest length that must be refused, so a limit that lets even
            // one extra byte through is noticed.
            r.declaredLength = cap + 1;
            return r;
        };
    };
    server.route(QStringLiteral("/caps/big.m3u8"), oversized(HlsDownloadEngine::kPlaylistCap));
    // The relative URI resolves to /caps/big.key, the oversized answer below. Its message in the
    // table is the general extraction failure, without the size that the playlist and segment
    // messages name.
    server.route(QStringLiteral("/caps/key.m3u8"), [](const Request &) {
        return Response::text(200, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"big.key\"\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n");
    });
    server.route(QStringLiteral("/caps/big.key"), oversized(HlsDownloadEngine::kKeyCap));
    server.route(QStringLiteral("/caps/segment.m3u8"),
                 [](const Request &) { return Response::text(200, "#EXTM3U\n#EXTINF:1,\nbig.ts\n#EXT-X-ENDLIST\n"); });
    server.route(QStringLiteral("/caps/big.ts"), oversized(HlsDownloadEngine::kPageSegmentCap));
    const struct {
        const char *playlist;
        const char *refused; // the request that is refused, once
        QString message;
    } cases[] = {
        {"/caps/big.m3u8", "/caps/big.m3u8",
         QStringLiteral("Playlist larger than %1 [playlist 127.0.0.1]").arg(sizeText(HlsDownloadEngine::kPlaylistCap))},
        {"/caps/key.m3u8", "/caps/big.key", S::errExtractionFailed()},
        {"/caps/segment.m3u8", "/caps/big.ts",
         QStringLiteral("Segment larger than %1 [segment 127.0.0.1]").arg(sizeText(HlsDownloadEngine::kPageSegmentCap))},
    };
    QTemporaryDir dir;
    web::install();
    int n = 0;
    for (const auto &c : cases) {
        const QString target = dir.filePath(QStringLiteral("caps%1.ts").arg(n));
        // n still has the value used for the target above, so the file and the task of a case
        // share a number; the increment here moves both on for the next one.
        const Outcome o = runSync(collect(EngineParts::program().hls.download(
                                      server.url(QString::fromLatin1(c.playlist)), target, QStringLiteral("task_caps%1").arg(n++), {},
                                      server.url(QStringLiteral("/watch")))),
                                  25s);
        ASSERT_TRUE(o.error) << c.playlist;
        EXPECT_EQ(o.message().toStdString(), c.message.toStdString()) << c.playlist;
        // A count of one shows that the refusal is final: a body over its cap is not asked for
        // again.
        EXPECT_EQ(server.requestsFor(QString::fromLatin1(c.refused)).size(), 1) << c.playlist;
        // A refused run must leave nothing under the target name that could pass for a finished
        // download.
        EXPECT_FALSE(QFile::exists(target)) << c.playlist;
    }
    EngineParts::program().hls.setFetcherFactory({});
    zorbel::test::spin(50ms);
}
