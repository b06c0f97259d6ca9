/*
 * Checks how DirectDownloadService picks an engine and reports errors, and how its two probes
 * name, size or refuse a link, using servers on the local machine. Downloads run through
 * collect(), which drains a stream into a Collected. The tests then compare its events and error
 * with the file on disk and with the server's request log. Probes run synchronously over tables of
 * paths and expected results. The service and its engines are shared by the whole process, as is
 * the language in S::_lang, so a test that changes the language sets it back.
 */
#include "services/http/direct_download_service.h"
#include "services/http/direct_download_service_test_access.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include "core/clock.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/engine_parts.h"
#include "support/event_loop.h"
#include "support/nginx_server.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace zorbel;
using namespace std::chrono_literals;

namespace {

// What a stream delivered, in order. A null error means success. The flag done is set only by the
// end callback, so an error by itself doesn't count as the end of the stream.
struct Collected {
    QList<DownloadProgress> events;
    std::exception_ptr error;
    bool done = false;
};

// Listens to a stream until it ends.
Collected collect(Stream<DownloadProgress> stream) {
    // The callbacks share ownership of the state. If the wait below times out and this function
    // returns, a late event still writes to live memory and not to a dead stack frame.
    auto c = std::make_shared<Collected>();
    stream.listen([c](const DownloadProgress &p) { c->events.append(p); },
                  [c](std::exception_ptr e) { c->error = e; }, [c]() { c->done = true; });
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void. After a timeout the caller gets whatever had arrived by then.
    EXPECT_TRUE(test::waitUntil([c]() { return c->done; }, 30s));
    return *c;
}

// Needs a non-null error, since rethrowing a null exception_ptr is undefined. Uses such as
// ASSERT_FALSE(c.error) << messageOf(c.error) keep to this, because gtest evaluates the streamed
// text only when the assertion fails, that is when an error is set.
QString messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ZorbelError &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<not a ZorbelError>");
    }
}

// Fills only the fields most tests need. The others, such as cookie, knownSize and maxChunkBytes,
// keep their defaults unless a test sets them on the returned request.
DirectDownloadRequest req(const QString &url, const QString &out, const QString &taskId, int connections = 8) {
    DirectDownloadRequest r;
    r.url = url;
    r.outputPath = out;
    r.taskId = taskId;
    r.connections = connections;
    return r;
}

// The service under test, on the program's two engines (the URLs point them at the local servers).
DirectDownloadService &service() {
    // Built on the first call and kept until the process ends, so the tests share one service, and
    // tasks should differ in output path to stay apart.
    static DirectDownloadService direct(EngineParts::program().segmented, EngineParts::program().hls);
    return direct;
}

// Has no error channel of its own: a probe that threw would fail the calling test, which is what
// the tests of the unchecked probe rely on.
DirectProbeResult probe(const QString &url) {
    return test::runSync(DirectDownloadService::probe(url), 30s);
}

// gtest builds a new fixture for each test, so the folder, the routes and the request log start
// out empty and a test may assert on the whole log.
class DirectDownloadServiceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test writes below a folder
    // that wasn't created.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Runs even when an ASSERT ended the body early, so a clock replaced by one test doesn't reach
    // the next.
    void TearDown() override { Clock::reset(); }

    QTemporaryDir dir;
    test::TestHttpServer server;
};

} // namespace

TEST_F(DirectDownloadServiceTest, UrlWithoutHostFailsOnceWithInvalidUrlAndCreatesNoFolder) {
    for (const QString &url : {QStringLiteral("word"), QStringLiteral("https://"), QStringLiteral("")}) {
        // The parent folder "never" doesn't exist beforehand. Its absence after the run shows that
        // the URL is checked before any folder is made.
        const QString out = dir.filePath(QStringLiteral("never/file.bin"));
        const Collected c = collect(service().download(req(url, out, "t")));
        EXPECT_TRUE(c.events.isEmpty()) << url.toStdString();
        ASSERT_TRUE(c.error) << url.toStdString();
        EXPECT_EQ(messageOf(c.error), QStringLiteral("Invalid URL"));
        // The message alone doesn't prove the type, and callers catch by type. The empty
        // NetworkError handler is the passing path; anything else is reported.
        try {
            std::rethrow_exception(c.error);
        } catch (const NetworkError &) {
        } catch (...) {
            ADD_FAILURE() << "not a NetworkError";
        }
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("never"))));
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DirectDownloadServiceTest, PlainUrlGoesToTheSegmentedEngineWithEventsInOrder) {
    QDir(dir.path()).mkpath(QStringLiteral("www"));
    // 3 MiB + 17 is 3145745 bytes, which four connections can't share evenly: 4 x 786436 leaves 1
    // byte over. The fill repeats every 256 bytes, so a part written at a wrong offset shows up in
    // the comparison unless the shift is a multiple of 256.
    QByteArray body(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < body.size(); ++i) body[i] = char(i * 31 + 7);
    {
        QFile f(dir.filePath(QStringLiteral("www/data.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    }
    test::NginxServer nginx(dir.filePath(QStringLiteral("www")));
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();

    // Three levels of folders that don't exist yet, so the run has to create the whole chain
    // before it can write.
    const QString out = dir.filePath(QStringLiteral("made/by/run/data.bin"));
    const Collected c = collect(service().download(
        req(nginx.url(QStringLiteral("/data.bin")), out, "plain", 4)));
    ASSERT_FALSE(c.error) << messageOf(c.error).toStdString();
    ASSERT_FALSE(c.events.isEmpty());
    // Starts below zero so that a first event at 0 percent passes. Equal neighbours are allowed;
    // only a step backwards fails.
    double last = -1;
    for (const auto &e : c.events) {
        EXPECT_GE(e.percent, last);
        last = e.percent;
    }
    EXPECT_EQ(c.events.last().percent, 100);
    // The path is optional in an event, so it is checked before it is dereferenced. The last event
    // must carry it, and it must be the requested path.
    ASSERT_TRUE(c.events.last().filePath);
    EXPECT_EQ(*c.events.last().filePath, out);
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
}

TEST_F(DirectDownloadServiceTest, AnEngineFailureGoesOutUnchanged) {
    test::NginxServer nginx(dir.path());
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();
    const QString url = nginx.url(QStringLiteral("/missing.bin"));
    // The same missing URL is run once through the service and once on the engine itself. Separate
    // task ids and output files keep the two runs from touching each other's state, so the only
    // difference left is the service in between.
    const Collected viaService = collect(service().download(req(url, dir.filePath(QStringLiteral("a.bin")), "f1", 2)));
    const Collected direct = collect(EngineParts::program().segmented.download(req(url, dir.filePath(QStringLiteral("b.bin")), "f2", 2)));
    ASSERT_TRUE(viaService.error);
    ASSERT_TRUE(direct.error);
    EXPECT_TRUE(viaService.events.isEmpty());
    EXPECT_EQ(messageOf(viaService.error), messageOf(direct.error));
    // Pins the text to the 404 as well, since the comparison above would also pass if both runs
    // failed for some other shared reason.
    EXPECT_EQ(messageOf(viaService.error), S::errServerReturned(404));
}

TEST_F(DirectDownloadServiceTest, FolderThatCannotBeMadeIsTheStreamsOneError) {
    // A regular file stands where a folder is needed. This makes folder creation fail for any
    // user, whereas a permission bit would not stop a privileged one.
    QFile blocker(dir.filePath(QStringLiteral("afile")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Collected c = collect(service().download(
        req(server.url(QStringLiteral("/x.bin")), dir.filePath(QStringLiteral("afile/sub/x.bin")), "t")));
    ASSERT_TRUE(c.error);
    try {
        std::rethrow_exception(c.error);
    } catch (const FilesystemError &) {
    } catch (...) {
        ADD_FAILURE() << "not a FilesystemError";
    }
    // An empty log shows that the folder is made before the first request goes out, so this
    // failure costs no traffic.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DirectDownloadServiceTest, PlaylistGoesToTheHlsEngine) {
    const QByteArray seg0 = QByteArray(1000, 'a'), seg1 = QByteArray(1500, 'b');
    // The upper-case extension in the path checks that a playlist is recognised whatever the case
    // of its letters.
    server.route(QStringLiteral("/live/Index.M3U8"), [](const test::Request &) {
        return test::Response::text(200,
                                    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nseg1.ts\n#EXT-X-ENDLIST\n",
                                    "application/vnd.apple.mpegurl");
    });
    server.route(QStringLiteral("/live/seg0.ts"), [seg0](const test::Request &) { return test::Response::text(200, seg0, "video/mp2t"); });
    server.route(QStringLiteral("/live/seg1.ts"), [seg1](const test::Request &) { return test::Response::text(200, seg1, "video/mp2t"); });

    const QString out = dir.filePath(QStringLiteral("hls/video.ts"));
    DirectDownloadRequest r = req(server.url(QStringLiteral("/live/Index.M3U8")), out, "hls1", 7);
    // Deliberately wrong for this content, which is 1000 + 1500 = 2500 bytes. The size and the
    // chunk limit must neither cut the result nor cause ranged requests, while the cookie must
    // reach the playlist and both segments.
    r.knownSize = 999999;
    r.maxChunkBytes = 8388608;
    r.cookie = QStringLiteral("a=b");
    const Collected c = collect(service().download(r));
    ASSERT_FALSE(c.error) << messageOf(c.error).toStdString();
    ASSERT_FALSE(c.events.isEmpty());
    ASSERT_TRUE(c.events.last().filePath);
    // Opened at the path the last event reports, which is what a caller would use, and not at the
    // requested one.
    QFile f(*c.events.last().filePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), seg0 + seg1);
    // The playlist and its segments were read, each once and whole: no size probe, no ranges.
    for (const auto &q : server.requests()) {
        EXPECT_EQ(q.method, QByteArray("GET")) << q.path.toStdString();
        EXPECT_FALSE(q.hasHeader("Range")) << q.path.toStdString();
        EXPECT_EQ(q.header("Cookie"), QByteArray("a=b"));
    }
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(DirectDownloadServiceTest, ADownstreamCancelStopsTheForwardingNotTheEngine) {
    // 2600 KiB at 2 MiB per second takes about 1.3 seconds over one connection. That leaves time
    // for a progress event, and for the cancel, before the file is complete.
    QByteArray body(2600 * 1024, 'q');
    server.route(QStringLiteral("/slow.bin"), [body](const test::Request &) {
        test::Response r = test::Response::text(200, body, "application/octet-stream");
        r.honorRanges = true;
        r.bytesPerSecond = 2 * 1024 * 1024;
        return r;
    });
    const QString out = dir.filePath(QStringLiteral("slow.bin"));
    auto stream = service().download(req(server.url(QStringLiteral("/slow.bin")), out, "slow", 2));
    int seen = 0;
    bool ended = false;
    stream.listen([&seen](const DownloadProgress &) { ++seen; }, {}, [&ended]() { ended = true; });
    // Cancelling only after a first event proves that the engine was already running and that
    // forwarding worked up to then.
    ASSERT_TRUE(test::waitUntil([&]() { return seen >= 1; }));
    stream.cancel();
    const int atCancel = seen;
    // The engine finishes the file all the same; nothing more reaches the listener.
    ASSERT_TRUE(test::waitUntil([&]() { return QFileInfo(out).size() == body.size(); }, 30s));
    // Gives events already queued when the file reached its full size a chance to arrive, so the
    // unchanged count below means something.
    test::spin(100ms);
    EXPECT_EQ(seen, atCancel);
    // A cancelled listener gets no end callback either, so code that waits for the end, as
    // collect() does, must not cancel the stream.
    EXPECT_FALSE(ended);
}

// ---- probe -----------------------------------------------------------------------------------

TEST_F(DirectDownloadServiceTest, ProbeNamesAndSizesFollowTheRules) {
    // Registered in escaped and in plain form, so the case doesn't depend on which spelling the
    // server matches. The query of the probed link must not end up in the name.
    server.route(QStringLiteral("/files/report%20final.pdf"), [](const test::Request &) {
        return test::Response::text(200, QByteArray(5000, 'x'), "application/pdf");
    });
    server.route(QStringLiteral("/files/report final.pdf"), [](const test::Request &) {
        return test::Response::text(200, QByteArray(5000, 'x'), "application/pdf");
    });
    // The redirect's own path has no useful name. Name and size must both come from the address it
    // leads to.
    server.route(QStringLiteral("/go"), [](const test::Request &) {
        return test::Response::text(302, "").header("Location", "/real/file.zip");
    });
    server.route(QStringLiteral("/real/file.zip"), [](const test::Request &) {
        return test::Response::text(200, QByteArray(10, 'z'), "application/zip");
    });
    // The disposition gives a name without an extension, and the content type supplies it: résumé
    // becomes résumé.pdf.
    server.route(QStringLiteral("/cv"), [](const test::Request &) {
        return test::Response::text(200, QByteArray(77, 'p'), "application/pdf")
            .header("Content-Disposition", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9");
    });
    // "%zz" isn't a valid escape, so decoding this name fails.
    server.route(QStringLiteral("/badcd"), [](const test::Request &) {
        return test::Response::text(200, QByteArray(77, 'p'), "application/pdf")
            .header("Content-Disposition", "attachment; filename=\"100%zz\"");
    });
    server.route(QStringLiteral("/nohead/thing.iso"), [](const test::Request &) {
        test::Response r = test::Response::text(405, "");
        r.omitContentLength = true;
        return r;
    });
    // An error status doesn't matter to the unchecked probe: it still takes the name from the URL
    // and the size from the declared length.
    server.route(QStringLiteral("/gone/lost.bin"), [](const test::Request &) {
        test::Response r = test::Response::text(404, "");
        r.declaredLength = 1234;
        return r;
    });
    server.route(QStringLiteral("/"), [](const test::Request &) { return test::Response::text(200, "pdf", "application/pdf"); });
    // The part after the semicolon must be dropped before the type is looked up. The path ends in
    // a slash, so the name comes from the last segment that isn't empty.
    server.route(QStringLiteral("/dir/"), [](const test::Request &) { return test::Response::text(200, "pdf", "application/pdf; charset=x"); });
    // An HTML type adds no extension here. Segments are decoded twice: a%2520b turns into a%20b
    // and then into "a b", while 100%25 turns into "100%", which can't be decoded again and so
    // gets the generated name.
    server.routePrefix(QStringLiteral("/seg/"), [](const test::Request &) { return test::Response::text(200, "x", "text/html"); });
    server.route(QStringLiteral("/empty"), [](const test::Request &) {
        test::Response r = test::Response::text(200, "");
        r.declaredLength = 0;
        return r;
    });

    const struct {
        const char *path;
        const char *name; // "download_*": the fallback name, then the rest
        std::optional<qint64> size;
    } cases[] = {
        {"/files/report%20final.pdf?token=abc", "report final.pdf", 5000},
        {"/go", "file.zip", 10},
        {"/cv", "résumé.pdf", 77},
        {"/badcd", "badcd", std::nullopt}, // the name cannot be decoded: the URL's name, no size
        {"/nohead/thing.iso", "thing.iso", std::nullopt},
        {"/gone/lost.bin", "lost.bin", 1234},
        {"/", "download_*.pdf", 3},
        {"/dir/", "dir.pdf", 3},
        {"/seg/a%2520b", "a b", 1},
        {"/seg/100%25", "download_*", 1},
        {"/empty", "empty.txt", std::nullopt}, // declared length 0: no size
    };
    for (const auto &c : cases) {
        const DirectProbeResult r = probe(server.url(QString::fromUtf8(c.path)));
        const QString expected = QString::fromUtf8(c.name);
        // The generated name contains 13 digits that change from run to run, so it is matched by
        // pattern. mid(10) removes "download_*" and leaves the fixed tail, ".pdf" for the root
        // path. \z is used because $ would also accept a trailing newline.
        if (expected.startsWith(QLatin1String("download_*"))) {
            EXPECT_TRUE(r.filename.contains(QRegularExpression(QStringLiteral("^download_\\d{13}") +
                                                               QRegularExpression::escape(expected.mid(10)) + QStringLiteral("\\z"))))
                << c.path << " -> " << r.filename.toStdString();
        } else {
            EXPECT_EQ(r.filename, expected) << c.path;
        }
        // Compares optionals, so an unknown size and a size of 0 are different results.
        EXPECT_EQ(r.size, c.size) << c.path;
    }
    // One HEAD per probe, with the probe's user agent and nothing of the caller's.
    for (const auto &req : server.requests()) {
        EXPECT_EQ(req.method, QByteArray("HEAD"));
        EXPECT_EQ(req.header("User-Agent"), QByteArray(DirectDownloadServiceTestAccess::kProbeUserAgent));
        EXPECT_FALSE(req.hasHeader("Cookie"));
        EXPECT_FALSE(req.hasHeader("Referer"));
    }
}

TEST_F(DirectDownloadServiceTest, ProbeNamesFromHostileServersAreOneHarmlessName) {
    // Echoes the rest of the path as the header value: mid(4) removes "/cd/". Each table row can
    // thus state its own header without a route for it.
    server.routePrefix(QStringLiteral("/cd/"), [](const test::Request &req) {
        return test::Response::text(200, "x", "application/octet-stream")
            .header("Content-Disposition", req.path.mid(4).toUtf8());
    });
    server.routePrefix(QStringLiteral("/seg/"), [](const test::Request &) { return test::Response::text(200, "x", "application/octet-stream"); });
    // Path separators and control characters each become one underscore, and a bare ".." becomes
    // "__", so no result can point to another folder. %2500 is an escaped %00: one decoding leaves
    // %00, the next yields the NUL character that has to be replaced.
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"/cd/attachment; filename*=UTF-8''victim%2500.txt", "victim_.txt"},
        {"/cd/attachment; filename=\"..%2F..%2Fx\"", ".._.._x"},
        {"/cd/attachment; filename=\"..\"", "__"},
        {"/cd/attachment; filename=\"%2Fetc%2Fpasswd\"", "_etc_passwd"},
        {"/cd/attachment; filename*=UTF-8''a%2509b%250Ac", "a_b_c"},
        {"/seg/..%252F..%252Fetc", ".._.._etc"},
        {"/seg/a%2500b", "a_b"},
    };
    for (const auto &c : cases) EXPECT_EQ(probe(server.url(QString::fromUtf8(c.path))).filename, QString::fromUtf8(c.name)) << c.path;

    // A repeated Content-Disposition has no single value: the URL's name, and no size.
    server.route(QStringLiteral("/twice/named.bin"), [](const test::Request &) {
        return test::Response::text(200, "12345", "application/octet-stream")
            .header("Content-Disposition", "attachment; filename=first.pdf")
            .header("Content-Disposition", "attachment");
    });
    const DirectProbeResult twice = probe(server.url(QStringLiteral("/twice/named.bin")));
    EXPECT_EQ(twice.filename, QStringLiteral("named.bin"));
    // The size is withheld although the body has five bytes, just as for a disposition that can't
    // be decoded.
    EXPECT_FALSE(twice.size.has_value());
}

TEST_F(DirectDownloadServiceTest, ProbeNeverFails) {
    server.route(QStringLiteral("/slow/never.mp4"), [](const test::Request &) {
        test::Response r;
        r.never = true;
        return r;
    });
    server.route(QStringLiteral("/loop"), [](const test::Request &) {
        return test::Response::text(302, "").header("Location", "/loop");
    });
    // Set up before the first probe, because the route that never answers can only end through a
    // time limit.
    test::VirtualTime time;

    EXPECT_EQ(probe(server.url(QStringLiteral("/slow/never.mp4"))).filename, QStringLiteral("never.mp4"));
    const auto looped = probe(server.url(QStringLiteral("/loop")));
    // A chain of redirects that never settles falls back to the name in the link that was asked
    // for, without a size.
    EXPECT_EQ(looped.filename, QStringLiteral("loop"));
    EXPECT_FALSE(looped.size);
    EXPECT_EQ(server.requestsFor(QStringLiteral("/loop")).size(), 11); // the first and 10 redirects

    // Nothing listens on this port.
    quint16 closedPort = 0;
    {
        // Port 0 lets the system choose a free port. The inner scope then closes the listener,
        // which leaves a port number that refuses connections.
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closedPort = s.serverPort();
    }
    const auto refused = probe(QStringLiteral("http://127.0.0.1:%1/x/setup.exe").arg(closedPort));
    EXPECT_EQ(refused.filename, QStringLiteral("setup.exe"));
    EXPECT_FALSE(refused.size);

    // The checked form tells an unreached server apart; an answered one (any status) is a result.
    EXPECT_THROW(test::runSync(DirectDownloadService::probeChecked(QStringLiteral("http://127.0.0.1:%1/x/setup.exe").arg(closedPort))),
                 NetworkError);
    EXPECT_THROW(test::runSync(DirectDownloadService::probeChecked(server.url(QStringLiteral("/slow/never.mp4")))), NetworkError);
    // A server that refuses HEAD alone.
    server.route(QStringLiteral("/nohead.bin"), [](const test::Request &req) {
        return test::Response::text(req.method == "HEAD" ? 405 : 200, "");
    });
    // HEAD gets 405 and GET gets 200, so the file counts as available even though the server
    // ignored the request for a single byte, and the name comes from the URL.
    EXPECT_EQ(test::runSync(DirectDownloadService::probeChecked(server.url(QStringLiteral("/nohead.bin")))).filename, QStringLiteral("nohead.bin"));

    // No host: no request, the URL text's name.
    const int before = int(server.requests().size());
    EXPECT_TRUE(probe(QStringLiteral("justaword")).filename.startsWith(QLatin1String("justaword")));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(DirectDownloadServiceTest, TheCheckedProbeOfAFileTheServerRefusesFailsWithTheServersAnswer) {
    // Each path answers HEAD and GET with its own status; a GET answered 206 gives the first byte
    // of a 5000-byte file.
    const struct {
        const char *path;
        int head, get;
        std::optional<int> refused; // the status the probe fails with, else a preview
        const char *name;
        std::optional<qint64> size;
    } cases[] = {
        {"/a/missing.zip", 404, 404, 404, "", std::nullopt},
        {"/a/gone.zip", 410, 410, 410, "", std::nullopt},
        {"/a/forbidden.zip", 403, 403, 403, "", std::nullopt},
        // HEAD refused, GET served: a link signed for GET only, a server without HEAD.
        {"/a/signed.zip", 403, 206, std::nullopt, "signed name.zip", 5000},
        {"/a/nohead.iso", 405, 206, std::nullopt, "signed name.zip", 5000},
        // Statuses that may pass, and server errors: a preview from the HEAD's answer.
        {"/a/busy.bin", 429, 429, std::nullopt, "busy.bin", 555},
        {"/a/slow.bin", 408, 408, std::nullopt, "slow.bin", 555},
        {"/a/broken.bin", 500, 500, std::nullopt, "broken.bin", 555},
        {"/a/fine.bin", 200, 200, std::nullopt, "fine.bin", 555},
    };
    for (const auto &c : cases) {
        // Captures the row by value. The server belongs to the fixture and outlives this local
        // table, so a reference would dangle once the test body ends.
        server.route(QString::fromUtf8(c.path), [c](const test::Request &req) {
            const int status = req.method == "HEAD" ? c.head : c.get;
            if (status == 206) {
                test::Response r = test::Response::text(206, "x", "application/zip");
                // The total after the slash is the file's size. The probe must report 5000, not
                // the one byte that this answer carries.
                r.header("Content-Range", "bytes 0-0/5000").header("Content-Disposition", "attachment; filename=\"signed name.zip\"");
                return r;
            }
            // 555 bytes set the size that previews show. It differs from 5000, so the size tells
            // whether a result came from this answer or from the ranged GET.
            test::Response r = test::Response::text(status, QByteArray(555, 'e'));
            return r;
        });
    }
    // The language is process-wide, and the message below is compared word for word.
    S::_lang = AppLang::en;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        server.clearRequests();
        const QString url = server.url(QString::fromUtf8(c.path));
        try {
            const DirectProbeResult r = test::runSync(DirectDownloadService::probeChecked(url), 30s);
            // Reached only when nothing was thrown, so a row that expects a refusal fails here.
            // The handler below catches the opposite mistake, and an exception of any other type
            // fails the test by itself.
            EXPECT_FALSE(c.refused) << "a preview of a refused file: " << r.filename.toStdString();
            EXPECT_EQ(r.filename, QString::fromUtf8(c.name));
            EXPECT_EQ(r.size, c.size);
        } catch (const ServerStatusError &e) {
            ASSERT_TRUE(c.refused) << e.message().toStdString();
            EXPECT_EQ(e.status(), *c.refused);
            EXPECT_TRUE(e.isFinal());
            EXPECT_EQ(e.message(), QStringLiteral("Server returned %1").arg(*c.refused));
        }
        // A GET of the first byte only after a refused HEAD.
        const auto asked = server.requestsFor(QString::fromUtf8(c.path));
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.first().method, QByteArray("HEAD"));
        // Takes the expectation from the program's own predicate and not from a list in the table,
        // so the probe's second request stays tied to that rule. For signed.zip the 403 to HEAD
        // leads to a GET and two requests.
        const bool confirmed = ServerStatusError::refusesFile(c.head);
        ASSERT_EQ(asked.size(), confirmed ? 2 : 1);
        if (confirmed) {
            EXPECT_EQ(asked.last().method, QByteArray("GET"));
            EXPECT_EQ(asked.last().header("Range"), QByteArray("bytes=0-0"));
        }
    }

    // In the user's language; the probe that never fails still gives the URL's name.
    S::_lang = AppLang::fr;
    EXPECT_THROW(
        {
            try {
                test::runSync(DirectDownloadService::probeChecked(server.url(QStringLiteral("/a/missing.zip"))), 30s);
            } catch (const ServerStatusError &e) {
                EXPECT_EQ(e.message(), QStringLiteral("Serveur a retourné 404"));
                // Rethrown after the message check, because EXPECT_THROW has to see the exception
                // itself. Without this line it would report that nothing was thrown.
                throw;
            }
        },
        ServerStatusError);
    // Set back at once, since later comparisons of English text, here or in other tests, would
    // otherwise see French.
    S::_lang = AppLang::en;
    EXPECT_EQ(probe(server.url(QStringLiteral("/a/missing.zip"))).filename, QStringLiteral("missing.zip"));
}

// A link that gives a web page fails the checked probe at once, whatever the page's size; a link
// whose own name asks for another kind of file keeps its preview (the run then decides).
TEST_F(DirectDownloadServiceTest, TheCheckedProbeOfAWebPageSaysItIsAPage) {
    // The content type alone doesn't decide. An HTML answer is a page if the link's name has no
    // extension or a page's own, in any case, as with index.PHP. For report.zip the same type
    // keeps the preview. The 3 MiB row shows that no size limit takes part.
    const struct {
        const char *path;
        const char *type;
        qsizetype bytes;
        bool page;
    } cases[] = {
        {"/site/page.html", "text/html; charset=utf-8", 141, true},
        {"/site/", "text/html", 141, true},
        {"/site/article", "text/html", 3 * 1024 * 1024, true},
        {"/site/index.PHP", "application/xhtml+xml", 900, true},
        {"/site/report.zip", "text/html", 141, false},
        {"/site/data", "application/octet-stream", 141, false},
        {"/site/notes.txt", "text/plain", 141, false},
    };
    for (const auto &c : cases) {
        server.route(QString::fromUtf8(c.path), [c](const test::Request &) {
            return test::Response::text(200, QByteArray(c.bytes, 'p'), c.type);
        });
    }
    S::_lang = AppLang::en;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        server.clearRequests();
        // Starts false for each row and is set only in the handler, so one comparison covers both
        // missed pages and files wrongly taken for pages.
        bool page = false;
        try {
            test::runSync(DirectDownloadService::probeChecked(server.url(QString::fromUtf8(c.path))), 30s);
        } catch (const WebpageAnswerError &e) {
            page = true;
            EXPECT_EQ(e.message(), QStringLiteral("URL returns a webpage — copy the direct file link"));
        }
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(server.requestsFor(QString::fromUtf8(c.path)).size(), 1) << "one HEAD, no retries";
    }
    // The probe that never fails still names the page.
    EXPECT_EQ(probe(server.url(QStringLiteral("/site/page.html"))).filename, QStringLiteral("page.html"));
}

TEST_F(DirectDownloadServiceTest, AProbeNamesTheFileByItsDecodedLastSegmentOrItsDisposition) {
    // Every path serves a small file; those under /cd/ name it in their Content-Disposition.
    const QMap<QString, QByteArray> dispositions = {
        {QStringLiteral("/cd/1"), "attachment; filename=\"quarterly report.pdf\""},
        {QStringLiteral("/cd/2"), "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%20final.pdf"},
        {QStringLiteral("/cd/3"), "attachment; filename=\"../up one.pdf\""},
    };
    // Answers every path, so the table can hold any spelling of a link. The PDF type adds ".pdf"
    // only where a name has no extension, as with /notes.
    server.routePrefix(QStringLiteral("/"), [dispositions](const test::Request &req) {
        test::Response r = test::Response::text(200, QByteArray(1000, 'p'), "application/pdf");
        if (dispositions.contains(req.path)) r.header("Content-Disposition", dispositions.value(req.path));
        return r;
    });
    const QString origin = server.origin();
    // The last segment is cut out before it is decoded: a%2Fb stays one name and becomes a_b,
    // where decoding first would have left only the part after the slash. A plus sign stays a plus
    // and doesn't turn into a space.
    const struct {
        QString link; // as a person types or pastes it
        const char *name;
    } cases[] = {
        {origin + QStringLiteral("/my report 2024.pdf"), "my report 2024.pdf"},
        {origin + QStringLiteral("/my%20report%202024.pdf"), "my report 2024.pdf"},
        {origin + QStringLiteral("/files/my report 2024.pdf?x=1 2"), "my report 2024.pdf"},
        {origin + QStringLiteral("/تقرير سنوي.pdf"), "تقرير سنوي.pdf"},
        {origin + QStringLiteral("/%D8%AA%D9%82%D8%B1%D9%8A%D8%B1.pdf"), "تقرير.pdf"},
        {origin + QStringLiteral("/a+b c.pdf"), "a+b c.pdf"},
        {origin + QStringLiteral("/notes"), "notes.pdf"},
        {origin + QStringLiteral("/cd/1"), "quarterly report.pdf"},
        {origin + QStringLiteral("/cd/2"), "résumé final.pdf"},
        // Made safe by the one file-name rule.
        {origin + QStringLiteral("/cd/3"), ".._up one.pdf"},
        {origin + QStringLiteral("/a%2Fb c.pdf"), "a_b c.pdf"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(test::runSync(DirectDownloadService::probeChecked(c.link), 30s).filename, QString::fromUtf8(c.name)) << c.link.toStdString();
        // Both forms of the probe run on the same link, because they must agree on the name
        // whenever the server delivers the file.
        EXPECT_EQ(probe(c.link).filename, QString::fromUtf8(c.name)) << c.link.toStdString();
    }
}

TEST(DirectDownloadServiceNames, AddExtAndMimeTable) {
    EXPECT_EQ(DirectDownloadServiceTestAccess::addExtIfMissing("a", QStringLiteral("application/vnd.rar")), QStringLiteral("a.rar"));
    EXPECT_EQ(DirectDownloadServiceTestAccess::addExtIfMissing("a", QStringLiteral("text/plain")), QStringLiteral("a.txt"));
    // A type without an extension to offer leaves the name as it is; nothing is derived from the
    // subtype's text.
    EXPECT_EQ(DirectDownloadServiceTestAccess::addExtIfMissing("a", QStringLiteral("video/x-matroska")), QStringLiteral("a"));
    // An extension that is already there wins, even when the content type suggests another one.
    EXPECT_EQ(DirectDownloadServiceTestAccess::addExtIfMissing("a.bin", QStringLiteral("application/pdf")), QStringLiteral("a.bin"));
    EXPECT_EQ(DirectDownloadServiceTestAccess::addExtIfMissing("a", std::nullopt), QStringLiteral("a"));
    // Spaces, letter case and parameters are all removed before the lookup: the input is reduced
    // to audio/webm, which gives weba.
    EXPECT_EQ(DirectDownloadServiceTestAccess::mimeExt(QStringLiteral(" Audio/WEBM ; codecs=opus")), QStringLiteral("weba"));
}


