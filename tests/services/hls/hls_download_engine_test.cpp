#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_download_engine_test_access.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_page_fetcher.h"
#include "services/hls/hls_fixtures.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/resource.h>

using namespace zorbel;
using namespace zorbel::test::hls;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using Steps = HlsDownloadEngineTestAccess;

namespace {

// The engine under test, the test's own (it outlives every run the cases leave winding down).
HlsDownloadEngine &hlsEngine() {
    static HlsDownloadEngine engine;
    return engine;
}

int taskCounter = 0;
QString nextTaskId() { return QStringLiteral("task_%1").arg(++taskCounter); }

Outcome download(const QString &url, const QString &outputPath, const QString &cookie = {}, const QString &referer = {}) {
    return runSync(collect(hlsEngine().download(url, outputPath, nextTaskId(), cookie, referer)));
}

// The fixtures of the whole suite, made once by ffmpeg and openssl.
struct Fixtures {
    QTemporaryDir root;
    QByteArray key = randomBytes(16);
    QByteArray fixedIv = randomBytes(16);
    QByteArray plainSeq;     // enc/: segments 7.. decrypted with their sequence IVs, concatenated
    QByteArray plainFixed;   // encfixed/: segments decrypted with the fixed IV, concatenated
    QByteArray singleFile;   // br/: the one file of the byte-range playlist
    QByteArray fmp4;         // fm/: init section and fragments, concatenated
    int encSegments = 0;

    QString dir(const QString &name) const { return root.path() + QLatin1Char('/') + name; }

    Fixtures() {
        const QString scratch = dir(QStringLiteral("scratch"));
        for (const char *d : {"enc", "encfixed", "br", "fm", "scratch"}) QDir().mkpath(dir(QLatin1String(d)));

        // AES-128, media sequence 7, the IV of each segment its sequence number.
        writeKeyInfo(dir(QStringLiteral("enc")), key, nullptr);
        runTool(QStringLiteral("ffmpeg"),
                tinyVideoInput() + QStringList{"-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                               "-start_number", "7", "-hls_key_info_file", "keyinfo.txt",
                                               "-hls_segment_filename", "seg%d.ts", "enc.m3u8"},
                dir(QStringLiteral("enc")));
        const QString encText = QString::fromLatin1(readFile(dir(QStringLiteral("enc/enc.m3u8"))));
        // The same playlist without its IV attribute: the engine must derive the IV from the sequence.
        QString noIv = encText;
        noIv.replace(QRegularExpression(QStringLiteral(",IV=0x[0-9a-fA-F]+")), QString());
        writeFile(dir(QStringLiteral("enc/noiv.m3u8")), noIv.toLatin1());
        for (qint64 seq = 7; QFile::exists(dir(QStringLiteral("enc/seg%1.ts").arg(seq))); ++seq) {
            plainSeq += opensslDecrypt(dir(QStringLiteral("enc/seg%1.ts").arg(seq)), key,
                                       Steps::sequenceIv(seq), scratch);
            ++encSegments;
        }

        // AES-128 with one IV written in the key tag.
        writeKeyInfo(dir(QStringLiteral("encfixed")), key, &fixedIv);
        runTool(QStringLiteral("ffmpeg"),
                tinyVideoInput() + QStringList{"-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                               "-start_number", "7", "-hls_key_info_file", "keyinfo.txt",
                                               "-hls_segment_filename", "seg%d.ts", "fixed.m3u8"},
                dir(QStringLiteral("encfixed")));
        for (qint64 seq = 7; QFile::exists(dir(QStringLiteral("encfixed/seg%1.ts").arg(seq))); ++seq)
            plainFixed += opensslDecrypt(dir(QStringLiteral("encfixed/seg%1.ts").arg(seq)), key, fixedIv, scratch);

        // One file, segments as byte ranges.
        runTool(QStringLiteral("ffmpeg"),
                tinyVideoInput() + QStringList{"-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                               "-hls_flags", "single_file", "single.m3u8"},
                dir(QStringLiteral("br")));
        singleFile = readFile(dir(QStringLiteral("br/single.ts")));

        // Fragmented MP4 with an initialisation section.
        runTool(QStringLiteral("ffmpeg"),
                tinyVideoInput() + QStringList{"-c:v", "mpeg4", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                                               "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                               "-hls_segment_filename", "frag%d.m4s", "fm.m3u8"},
                dir(QStringLiteral("fm")));
        fmp4 = readFile(dir(QStringLiteral("fm/init.mp4")));
        for (int i = 0; QFile::exists(dir(QStringLiteral("fm/frag%1.m4s").arg(i))); ++i)
            fmp4 += readFile(dir(QStringLiteral("fm/frag%1.m4s").arg(i)));
    }
};

Fixtures *fx = nullptr;

class HlsEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fx) fx = new Fixtures();
    }
    // The fixtures' folder goes with them.
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(out.isValid());
        serveDir(server, QStringLiteral("/enc/"), fx->dir(QStringLiteral("enc")));
        serveDir(server, QStringLiteral("/encfixed/"), fx->dir(QStringLiteral("encfixed")));
        serveDir(server, QStringLiteral("/br/"), fx->dir(QStringLiteral("br")));
        serveDir(server, QStringLiteral("/fm/"), fx->dir(QStringLiteral("fm")));
    }
    void TearDown() override { hlsEngine().setFetcherFactory({}); }
    QString outPath(const QString &name) const { return out.path() + QLatin1Char('/') + name; }
    void routePlaylist(const QString &path, const QByteArray &text) {
        server.route(path, [text](const Request &) { return Response::text(200, text, "application/vnd.apple.mpegurl"); });
    }

    // Every wait of the engine and the server's pace run on the test's clock.
    zorbel::test::VirtualTime time;
    TestHttpServer server;
    QTemporaryDir out;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(HlsRules, IsHlsUrl) {
    const struct {
        const char *url;
        bool hls;
    } cases[] = {
        {"https://cdn.example.com/live/INDEX.M3U8", true},
        {"https://cdn.example.com/a/index.m3u8?token=1", true},
        {"https://player.example.com/embed?src=https%3A%2F%2Fcdn.example.com%2Fv.m3u8", true},
        {"https://player.example.com/watch?src=/v/master.m3u8&x=1", true},
        {"https://cdn.example.com/video.mp4", false},
        {"https://cdn.example.com/video.mp4?quality=720", false},
        {"http://[broken/stream.m3u8", true},
        {"http://[broken/video.mp4", false},
    };
    for (const auto &c : cases) EXPECT_EQ(HlsDownloadEngine::isHlsUrl(QString::fromLatin1(c.url)), c.hls) << c.url;
}

TEST(HlsRules, Mp4Path) {
    const struct {
        const char *in, *out;
    } cases[] = {{"/d/clip.ts", "/d/clip.mp4"}, {"/d/clip.MP4", "/d/clip.MP4"}, {"/d/clip", "/d/clip.mp4"},
                 {"/d/clip.TS", "/d/clip.mp4"}, {"/d/clip.mkv", "/d/clip.mkv.mp4"}};
    for (const auto &c : cases) EXPECT_EQ(Steps::mp4Path(QString::fromLatin1(c.in)), QString::fromLatin1(c.out));
}

TEST(HlsRules, IvBytes) {
    // The IV of a key tag without one; the tag's own IV is the playlist unit's (hls_playlist_reader_test).
    EXPECT_EQ(Steps::sequenceIv(7), QByteArray(15, '\0') + '\x07');
    EXPECT_EQ(Steps::sequenceIv(8), QByteArray(15, '\0') + '\x08');
    EXPECT_EQ(Steps::sequenceIv(0x0102030405LL), QByteArray(11, '\0') + QByteArray::fromHex("0102030405"));
}

TEST(HlsRules, DecryptionRefusesBadPaddingAndShortIv) {
    const QByteArray key = randomBytes(16), iv = randomBytes(16);
    QTemporaryDir scratch;
    const QByteArray plain = randomBytes(1000);
    const QByteArray sealed = opensslEncrypt(plain, key, iv, scratch.path());
    EXPECT_EQ(Steps::decryptSegment(sealed, key, iv), plain);
    // In CBC a byte of the block before the last one flips the same byte of the last plain block:
    // this turns the padding's last byte (8, as 1000 bytes leave 8 to pad) into 0, which no padding
    // has. (A wrong key would give valid-looking padding once in about 256 runs.)
    QByteArray damaged = sealed;
    damaged[damaged.size() - 17] = char(damaged[damaged.size() - 17] ^ 0x08);
    EXPECT_THROW(Steps::decryptSegment(damaged, key, iv), AppError);
    EXPECT_THROW(Steps::decryptSegment(sealed, key, iv.left(8)), AppError);
}

TEST(HlsRules, MoveIntoPlaceNeverReplacesAndCopyStreamsBigFiles) {
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("a.download")), to = dir.filePath(QStringLiteral("a.ts"));
    const QByteArray data = randomBytes(3 * 1024 * 1024 + 17);
    writeFile(from, data);
    writeFile(to, "the user's own");
    writeFile(dir.filePath(QStringLiteral("a (1).ts")), "another one");
    // Without a claim function the first free name on disk.
    const QString placed = Steps::moveIntoPlace(from, to);
    EXPECT_EQ(placed, dir.filePath(QStringLiteral("a (2).ts")));
    EXPECT_TRUE(readFile(placed) == data);
    EXPECT_EQ(readFile(to), "the user's own");
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("a (1).ts"))), "another one");
    EXPECT_FALSE(QFile::exists(from));

    // With one, the name it gives.
    writeFile(from, "claimed");
    QStringList asked;
    const QString byClaim = Steps::moveIntoPlace(from, to, [&](const QString &wanted) {
        asked << wanted;
        return dir.filePath(QStringLiteral("held elsewhere.ts"));
    });
    EXPECT_EQ(asked, QStringList{to});
    EXPECT_EQ(byClaim, dir.filePath(QStringLiteral("held elsewhere.ts")));
    EXPECT_EQ(readFile(byClaim), "claimed");

    // The copy that a failed rename falls back to: block by block, into a new file only.
    const QString copy = dir.filePath(QStringLiteral("b.ts"));
    Steps::copyInBlocks(placed, copy);
    EXPECT_TRUE(readFile(copy) == data);
    writeFile(dir.filePath(QStringLiteral("c.ts")), "kept");
    EXPECT_THROW(Steps::copyInBlocks(placed, dir.filePath(QStringLiteral("c.ts"))), FilesystemError);
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("c.ts"))), "kept");

    // A claim that gives a folder: neither a rename nor a copy goes there, and the file stays.
    const QString folder = dir.filePath(QStringLiteral("taken"));
    QDir().mkpath(folder + QStringLiteral("/inside"));
    EXPECT_THROW(Steps::moveIntoPlace(placed, folder, [&](const QString &) { return folder; }), FilesystemError);
    EXPECT_TRUE(readFile(placed) == data);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/inside")).isDir());
}

// The copy a failed rename falls back to, with links planted in the download folder by someone
// who can write there: a link in the part file's place is not read (the user's file behind it
// would be copied out into the shared folder), a link at the name is not written through, and
// nothing is left under the name.
TEST(HlsRules, TheCopyFallbackNeitherReadsNorWritesThroughALink) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret.txt")), victim = dir.filePath(QStringLiteral("victim.txt"));
    writeFile(secret, "the user's secret");
    writeFile(victim, "the user's own");
    const QString realPart = dir.filePath(QStringLiteral("real.download"));
    writeFile(realPart, "our bytes");
    const struct {
        const char *what;
        QString from;       // the part file's name
        QString linkTarget; // what the planted link at `from` (when no real part) or at the name leads to
        bool linkAtPart;
    } cases[] = {
        {"a link in the part file's place", dir.filePath(QStringLiteral("v.ts.download")), secret, true},
        {"a link at the name", realPart, victim, false},
        {"a dangling link at the name", realPart, dir.filePath(QStringLiteral("nowhere.txt")), false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString to = dir.filePath(QStringLiteral("out%1.ts").arg(++n));
        ASSERT_TRUE(QFile::link(c.linkTarget, c.linkAtPart ? c.from : to)) << c.what;
        EXPECT_THROW(Steps::copyInBlocks(c.from, to), FilesystemError) << c.what;
        EXPECT_EQ(readFile(secret), "the user's secret") << c.what;
        EXPECT_EQ(readFile(victim), "the user's own") << c.what;
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nowhere.txt")))) << c.what;
        if (c.linkAtPart) EXPECT_FALSE(QFileInfo::exists(to) || QFileInfo(to).isSymLink()) << c.what;
        else EXPECT_TRUE(QFileInfo(to).isSymLink()) << c.what;
    }
    EXPECT_EQ(readFile(realPart), "our bytes");
}

// ---------------------------------------------------------------------------------------------
// Runs against the local server

TEST_F(HlsEngine, Aes128WithAndWithoutIvMatchesOpenssl) {
    const struct {
        const char *path;
        QByteArray *expected;
    } cases[] = {{"/enc/noiv.m3u8", &fx->plainSeq}, {"/encfixed/fixed.m3u8", &fx->plainFixed}};
    ASSERT_GE(fx->encSegments, 3);
    ASSERT_FALSE(readFile(fx->dir(QStringLiteral("enc/noiv.m3u8"))).contains("IV="));
    for (const auto &c : cases) {
        server.clearRequests();
        const QString target = outPath(QString::fromLatin1(c.path).section(QLatin1Char('/'), 1, 1) + QStringLiteral(".ts"));
        const Outcome o = download(server.url(QString::fromLatin1(c.path)), target);
        ASSERT_FALSE(o.error) << c.path << ": " << o.message().toStdString();
        const QByteArray got = readFile(target);
        EXPECT_EQ(got.size(), c.expected->size()) << c.path;
        EXPECT_TRUE(got == *c.expected) << c.path;
        EXPECT_EQ(o.last().filePath, target);
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".download")));
        // The key is fetched once per run.
        EXPECT_EQ(server.requestsFor(QString::fromLatin1(c.path).section('/', 0, 1) + QStringLiteral("/key.bin")).size(), 1);
    }
}

TEST_F(HlsEngine, ByteRangePlaylistOfOneFile) {
    const QString target = outPath(QStringLiteral("single.ts"));
    const Outcome o = download(server.url(QStringLiteral("/br/single.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), fx->singleFile);
    // The next segment's request goes out while one streams in, on another connection: the server
    // may see two of them in either order.
    QList<std::pair<qint64, qint64>> ranges;
    for (const auto &r : server.requestsFor(QStringLiteral("/br/single.ts"))) {
        const QByteArray range = r.header("Range");
        ASSERT_TRUE(range.startsWith("bytes=")) << range.toStdString();
        const QList<QByteArray> ends = range.mid(6).split('-');
        ranges.append({ends.value(0).toLongLong(), ends.value(1).toLongLong()});
    }
    ASSERT_GE(ranges.size(), 2);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges.first().first, 0);
    for (qsizetype i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second + 1);
    EXPECT_EQ(ranges.last().second, fx->singleFile.size() - 1);
}

TEST_F(HlsEngine, RangedSegmentAnsweredWholeKeepsTheAskedBytes) {
    const QByteArray playlist = readFile(fx->dir(QStringLiteral("br/single.m3u8")));
    routePlaylist(QStringLiteral("/whole/single.m3u8"), playlist);
    const QByteArray file = fx->singleFile;
    server.route(QStringLiteral("/whole/single.ts"), [file](const Request &) {
        Response r; // ignores Range: 200 and the whole resource
        r.body = file;
        return r;
    });
    const QString target = outPath(QStringLiteral("whole.ts"));
    const Outcome o = download(server.url(QStringLiteral("/whole/single.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), fx->singleFile);

    // A whole resource that does not reach the asked bytes fails the attempt (and so the run).
    routePlaylist(QStringLiteral("/short/single.m3u8"), playlist);
    const QByteArray cut = file.left(file.size() / 2);
    server.route(QStringLiteral("/short/single.ts"), [cut](const Request &) {
        Response r;
        r.body = cut;
        return r;
    });
    const Outcome bad = download(server.url(QStringLiteral("/short/single.m3u8")), outPath(QStringLiteral("short.ts")));
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(isA<NetworkError>(bad.error));
    EXPECT_TRUE(bad.message().endsWith(QStringLiteral(" [segment 127.0.0.1]"))) << bad.message().toStdString();
    EXPECT_FALSE(QFile::exists(outPath(QStringLiteral("short.ts"))));
}

TEST_F(HlsEngine, Fmp4PlaylistGivesAnMp4File) {
    const QString target = outPath(QStringLiteral("clip.ts"));
    const Outcome o = download(server.url(QStringLiteral("/fm/fm.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    const QString mp4 = outPath(QStringLiteral("clip.mp4"));
    EXPECT_EQ(o.last().filePath, mp4);
    EXPECT_EQ(readFile(mp4), fx->fmp4);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".download")));
}

TEST_F(HlsEngine, InitialisationSectionsComeWithTheirRangeKeyAndPlace) {
    // The engine joins the entries as they are: small byte blocks stand for the sections and
    // fragments, and the file must be each section followed by its own fragments.
    const QByteArray key = randomBytes(16), iv = randomBytes(16);
    const QByteArray init = "init-one " + randomBytes(700), init2 = "init-two " + randomBytes(500);
    const QByteArray f0 = randomBytes(3000), f1 = randomBytes(4000);
    const QByteArray before = randomBytes(123), after = randomBytes(77);
    server.serveBytes(QStringLiteral("/maps/key.bin"), key);
    server.serveBytes(QStringLiteral("/maps/init.mp4"), init);
    server.serveBytes(QStringLiteral("/maps/init2.mp4"), init2);
    server.serveBytes(QStringLiteral("/maps/pack.mp4"), before + init + after);
    server.serveBytes(QStringLiteral("/maps/init.enc"), opensslEncrypt(init, key, iv, out.path()));
    server.serveBytes(QStringLiteral("/maps/f0.m4s"), f0);
    server.serveBytes(QStringLiteral("/maps/f1.m4s"), f1);
    server.serveBytes(QStringLiteral("/maps/f0.enc"), opensslEncrypt(f0, key, iv, out.path()));
    server.serveBytes(QStringLiteral("/maps/f1.enc"), opensslEncrypt(f1, key, iv, out.path()));
    const QByteArray keyTag = "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x" + iv.toHex() + "\n";
    const struct {
        const char *what;
        QByteArray playlist;
        QByteArray file;
    } cases[] = {
        {"a section that is a byte range of a larger resource",
         "#EXTM3U\n#EXT-X-MAP:URI=\"pack.mp4\",BYTERANGE=\"" + QByteArray::number(init.size()) + "@123\"\n"
         "#EXTINF:1,\nf0.m4s\n#EXTINF:1,\nf1.m4s\n#EXT-X-ENDLIST\n",
         init + f0 + f1},
        {"a section under the key in force, with the key tag's IV",
         "#EXTM3U\n" + keyTag + "#EXT-X-MAP:URI=\"init.enc\"\n#EXTINF:1,\nf0.enc\n#EXTINF:1,\nf1.enc\n#EXT-X-ENDLIST\n",
         init + f0 + f1},
        {"a new section after a discontinuity, and the first one repeated",
         "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\nf0.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init2.mp4\"\n"
         "#EXTINF:1,\nf1.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:1,\nf0.m4s\n#EXT-X-ENDLIST\n",
         init + f0 + init2 + f1 + f0},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString path = QStringLiteral("/maps/case%1.m3u8").arg(n);
        routePlaylist(path, c.playlist);
        const Outcome o = download(server.url(path), outPath(QStringLiteral("case%1.ts").arg(n)));
        ASSERT_FALSE(o.error) << c.what << ": " << o.message().toStdString();
        EXPECT_EQ(o.last().filePath, outPath(QStringLiteral("case%1.mp4").arg(n))) << c.what;
        EXPECT_TRUE(readFile(outPath(QStringLiteral("case%1.mp4").arg(n))) == c.file) << c.what;
        ++n;
    }
    // The byte range was asked for, not the whole resource.
    const auto pack = server.requestsFor(QStringLiteral("/maps/pack.mp4"));
    ASSERT_EQ(pack.size(), 1);
    EXPECT_EQ(pack[0].header("Range"), "bytes=123-" + QByteArray::number(123 + init.size() - 1));
}

TEST_F(HlsEngine, MasterPlaylistFollowsTheBestVariant) {
    routePlaylist(QStringLiteral("/m/master.m3u8"), "#EXTM3U\n"
                                                     "#EXT-X-STREAM-INF:BANDWIDTH=900000\nlow/media.m3u8\n"
                                                     "#EXT-X-STREAM-INF:BANDWIDTH=5000000\nhigh-a/media.m3u8\n"
                                                     "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n#EXT-X-MEDIA:TYPE=AUDIO\ntag/media.m3u8\n"
                                                     "#EXT-X-STREAM-INF:BANDWIDTH=5000000\nhigh-b/media.m3u8\n");
    for (const char *v : {"low", "high-a", "tag", "high-b"})
        routePlaylist(QStringLiteral("/m/%1/media.m3u8").arg(QLatin1String(v)), "#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n");
    server.serveBytes(QStringLiteral("/m/high-b/seg.ts"), "the chosen variant");
    const QString target = outPath(QStringLiteral("m.ts"));
    const Outcome o = download(server.url(QStringLiteral("/m/master.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), "the chosen variant");
    QStringList paths;
    for (const auto &r : server.requests()) paths << r.path;
    EXPECT_EQ(paths, QStringList({"/m/master.m3u8", "/m/high-b/media.m3u8", "/m/high-b/seg.ts"}));
}

TEST_F(HlsEngine, FailureMessages) {
    server.route(QStringLiteral("/f/missing.m3u8"), [](const Request &) { return Response::text(404, "no"); });
    routePlaylist(QStringLiteral("/f/shortkey.m3u8"), "#EXT-X-KEY:METHOD=AES-128,URI=\"short.key\"\n#EXTINF:1,\ns.ts\n");
    server.serveBytes(QStringLiteral("/f/short.key"), QByteArray(15, 'k'));
    server.serveBytes(QStringLiteral("/f/s.ts"), QByteArray(32, 's'));
    routePlaylist(QStringLiteral("/f/sample.m3u8"), "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\ns.ts\n");
    routePlaylist(QStringLiteral("/f/none.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n#EXT-X-ENDLIST\n");
    routePlaylist(QStringLiteral("/f/novariant.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-ENDLIST\n");
    const struct {
        const char *path;
        QString message;
        bool network;
    } cases[] = {
        {"/f/missing.m3u8", QStringLiteral("Server returned 404 [playlist 127.0.0.1]"), true},
        {"/f/shortkey.m3u8", S::errExtractionFailed(), false},
        {"/f/sample.m3u8", S::errExtractionFailed(), false},
        {"/f/none.m3u8", S::errExtractionFailed(), false},
        {"/f/novariant.m3u8", S::errExtractionFailed(), false},
    };
    for (const auto &c : cases) {
        const QString target = outPath(QStringLiteral("f.ts"));
        const Outcome o = download(server.url(QString::fromLatin1(c.path)), target);
        ASSERT_TRUE(o.error) << c.path;
        EXPECT_EQ(o.message(), c.message) << c.path;
        EXPECT_EQ(isA<NetworkError>(o.error), c.network) << c.path;
        EXPECT_EQ(isA<AppError>(o.error), !c.network) << c.path;
        EXPECT_TRUE(o.events.isEmpty()) << c.path;
        EXPECT_FALSE(QFile::exists(target)) << c.path;
        // A playlist the server refuses is not tried again; the other failures may be.
        EXPECT_EQ(isRetryableFailure(o.error), QLatin1String(c.path) != QLatin1String("/f/missing.m3u8")) << c.path;
    }
}

// The decryption happens beside the event loop, on the writer thread; what it refuses still ends
// the run at once, with its reason, and is not asked again.
TEST_F(HlsEngine, ASegmentTheDecryptionRefusesEndsTheRunWithoutARetry) {
    server.serveBytes(QStringLiteral("/p/k.key"), QByteArray(16, 'k'));
    const struct {
        const char *name;
        QByteArray segment;
    } cases[] = {{"garbage", QByteArray(4096, 's')}, {"not whole blocks", QByteArray(4097, 's')}};
    for (const auto &c : cases) {
        const QString name = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'));
        routePlaylist(QStringLiteral("/p/%1.m3u8").arg(name),
                      QStringLiteral("#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:1,\n%1.ts\n").arg(name).toLatin1());
        server.serveBytes(QStringLiteral("/p/%1.ts").arg(name), c.segment);
        const QString target = outPath(name + QStringLiteral(".ts"));
        const Outcome o = download(server.url(QStringLiteral("/p/%1.m3u8").arg(name)), target);
        ASSERT_TRUE(o.error) << c.name;
        EXPECT_TRUE(isA<AppError>(o.error)) << c.name;
        EXPECT_EQ(o.message(), QStringLiteral("AES-128 decryption failed: bad padding")) << c.name;
        EXPECT_EQ(server.requestsFor(QStringLiteral("/p/%1.ts").arg(name)).size(), 1) << c.name;
        EXPECT_FALSE(QFile::exists(target)) << c.name;
    }
}

// A write the file system refuses (here: past the process's file size limit) ends the run with its
// reason at once: the failure comes back from the writer thread and is not tried again.
TEST_F(HlsEngine, AWriteTheFileSystemRefusesEndsTheRunWithoutARetry) {
    routePlaylist(QStringLiteral("/w/media.m3u8"), "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXTINF:1,\nc.ts\n");
    for (const char *name : {"a", "b", "c"})
        server.serveBytes(QStringLiteral("/w/%1.ts").arg(QLatin1String(name)), QByteArray(1024 * 1024, *name));
    const QString target = outPath(QStringLiteral("limited.ts"));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = 1536 * 1024; // within the second segment
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Outcome o = download(server.url(QStringLiteral("/w/media.m3u8")), target);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(isA<FilesystemError>(o.error)) << o.message().toStdString();
    EXPECT_EQ(o.message(), QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(server.requestsFor(QStringLiteral("/w/b.ts")).size(), 1) << "a file-system failure is not tried again";
    EXPECT_FALSE(QFile::exists(target));
}

// A link planted at the name of the part file, of the sound's part file or of the joined file is
// refused and nothing is written where it points.
TEST_F(HlsEngine, ALinkPlantedAtAPartFileIsAnErrorAndItsTargetStaysAsItWas) {
    S::_lang = AppLang::en;
    routePlaylist(QStringLiteral("/l/media.m3u8"), "#EXTINF:1,\na.ts\n");
    server.serveBytes(QStringLiteral("/l/a.ts"), QByteArray(4096, 'a'));
    const QString target = outPath(QStringLiteral("l.ts"));
    const QString victim = outPath(QStringLiteral("victim.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own");
    }
    ASSERT_TRUE(QFile::link(QStringLiteral("victim.txt"), target + QStringLiteral(".download")));
    const Outcome o = download(server.url(QStringLiteral("/l/media.m3u8")), target);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(isA<FilesystemError>(o.error));
    EXPECT_EQ(o.message(), S::errNotPlainFile(target + QStringLiteral(".download")));
    EXPECT_EQ(readFile(victim), QByteArray("the user's own"));
    EXPECT_FALSE(QFileInfo::exists(target) || QFileInfo(target).isSymLink());
}

TEST_F(HlsEngine, OnlyEmptySegmentsIsACorruptFileAndLeavesNoPart) {
    routePlaylist(QStringLiteral("/e/media.m3u8"), "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n");
    server.serveBytes(QStringLiteral("/e/a.ts"), QByteArray());
    server.serveBytes(QStringLiteral("/e/b.ts"), QByteArray());
    const QString target = outPath(QStringLiteral("empty.ts"));
    const Outcome o = download(server.url(QStringLiteral("/e/media.m3u8")), target);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(isA<FilesystemError>(o.error));
    EXPECT_EQ(o.message(), QStringLiteral("File is corrupted — re-download"));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".download")));
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(HlsEngine, ARunThatFailsBeforeItsFirstByteLeavesNoEmptyPartFile) {
    routePlaylist(QStringLiteral("/z/refused.m3u8"), "#EXTINF:1,\nbad.ts\n");
    server.route(QStringLiteral("/z/bad.ts"), [](const Request &) { return Response::text(503, "busy"); });
    routePlaylist(QStringLiteral("/z/shortkey.m3u8"), "#EXT-X-KEY:METHOD=AES-128,URI=\"short.key\"\n#EXTINF:1,\ns.ts\n");
    server.serveBytes(QStringLiteral("/z/short.key"), QByteArray(15, 'k'));
    server.serveBytes(QStringLiteral("/z/s.ts"), QByteArray(32, 's'));
    for (const char *playlist : {"/z/refused.m3u8", "/z/shortkey.m3u8"}) {
        SCOPED_TRACE(playlist);
        const QString target = outPath(QStringLiteral("z.ts"));
        const Outcome o = download(server.url(QString::fromLatin1(playlist)), target);
        ASSERT_TRUE(o.error);
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".download")));
        EXPECT_FALSE(QFile::exists(target));
    }
}

TEST_F(HlsEngine, SegmentRetriedFiveTimesWithGrowingWaits) {
    routePlaylist(QStringLiteral("/r/media.m3u8"), "#EXTINF:1,\nbad.ts\n");
    QList<qint64> at;
    server.route(QStringLiteral("/r/bad.ts"), [&at](const Request &) {
        at.append(Clock::monotonicMs());
        return Response::text(503, "busy");
    });
    const Outcome o = download(server.url(QStringLiteral("/r/media.m3u8")), outPath(QStringLiteral("r.ts")));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.message(), QStringLiteral("Server returned 503 [segment 127.0.0.1]"));
    ASSERT_EQ(at.size(), 5);
    const qint64 waits[] = {500, 1000, 1500, 2000};
    for (int i = 0; i < 4; ++i) {
        const qint64 gap = at[i + 1] - at[i];
        EXPECT_EQ(gap, waits[i]) << "wait " << i;
    }
}

TEST_F(HlsEngine, ACancelOrANewerRunEndsTheRetryWaitWithNoFurtherRequest) {
    // The test's clock stands still: the first retry wait (0.5 s) never ends by itself, so a run
    // that ends was ended by the cancel, not by its wait.
    Clock::setAutoAdvance(false);
    auto &engine = hlsEngine();
    routePlaylist(QStringLiteral("/w/media.m3u8"), "#EXTINF:1,\nbusy.ts\n#EXT-X-ENDLIST\n");
    routePlaylist(QStringLiteral("/w/other.m3u8"), "#EXTINF:1,\nfine.ts\n#EXT-X-ENDLIST\n");
    server.serveBytes(QStringLiteral("/w/fine.ts"), "the newer run's");
    enum class How { cancelAsTheFailureIsSent, cancelInTheWait, newerRunInTheWait };
    const struct {
        const char *what;
        How how;
    } cases[] = {
        {"cancelled while the failing answer is on its way", How::cancelAsTheFailureIsSent},
        {"cancelled in the wait", How::cancelInTheWait},
        {"replaced by a newer run of the task in the wait", How::newerRunInTheWait},
    };
    for (const auto &c : cases) {
        server.clearRequests();
        const QString id = nextTaskId();
        server.route(QStringLiteral("/w/busy.ts"), [&](const Request &) {
            if (c.how == How::cancelAsTheFailureIsSent) engine.cancel(id);
            return Response::text(503, "busy");
        });
        const QString target = outPath(QStringLiteral("w.ts"));
        Outcome o;
        bool done = false;
        auto stream = engine.download(server.url(QStringLiteral("/w/media.m3u8")), target, id);
        stream.listen([&](const DownloadProgress &p) { o.events.append(p); }, [&](std::exception_ptr e) { o.error = e; },
                      [&]() { done = true; });
        ASSERT_TRUE(zorbel::test::waitUntil([&]() { return !server.requestsFor(QStringLiteral("/w/busy.ts")).isEmpty(); }))
            << c.what;
        if (c.how != How::cancelAsTheFailureIsSent) // the failure reaches the run, which starts its wait
            ASSERT_TRUE(zorbel::test::waitUntil([]() { return Clock::untilNext() == 500ms; })) << c.what;
        std::optional<Outcome> newer;
        if (c.how == How::cancelInTheWait) engine.cancel(id);
        if (c.how == How::newerRunInTheWait)
            newer = runSync(collect(engine.download(server.url(QStringLiteral("/w/other.m3u8")), outPath(QStringLiteral("n.ts")), id)),
                            20s);
        ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done && engine.runsOf(id) == 0; }, 20s)) << c.what;
        EXPECT_EQ(server.requestsFor(QStringLiteral("/w/busy.ts")).size(), 1) << c.what;
        EXPECT_FALSE(o.error) << c.what << ": " << o.message().toStdString();
        EXPECT_TRUE(o.events.isEmpty()) << c.what;
        EXPECT_FALSE(QFile::exists(target)) << c.what;
        if (newer) {
            EXPECT_FALSE(newer->error) << newer->message().toStdString();
            EXPECT_EQ(readFile(outPath(QStringLiteral("n.ts"))), "the newer run's");
        }
    }
}

TEST_F(HlsEngine, ProgressEventsStayBelowOneHundredUntilTheFinalOne) {
    routePlaylist(QStringLiteral("/p/one.m3u8"), "#EXTINF:1,\na.ts\n");
    server.serveBytes(QStringLiteral("/p/a.ts"), QByteArray(1025, 'a'));
    const QString target = outPath(QStringLiteral("one.ts"));
    const Outcome one = download(server.url(QStringLiteral("/p/one.m3u8")), target);
    ASSERT_FALSE(one.error) << one.message().toStdString();
    ASSERT_EQ(one.events.size(), 2);
    EXPECT_EQ(one.events[0].percent, 99);
    EXPECT_EQ(one.events[0].totalSize, "1 KB");
    EXPECT_EQ(one.events[0].eta, "");
    EXPECT_FALSE(one.events[0].filePath);
    EXPECT_FALSE(one.events[0].chunkProgress);
    EXPECT_EQ(one.events[1].percent, 100);
    EXPECT_EQ(one.events[1].speed, "");
    EXPECT_EQ(one.events[1].eta, "");
    EXPECT_EQ(one.events[1].totalSize, "1 KB");
    EXPECT_EQ(one.events[1].filePath, target);

    const Outcome many = download(server.url(QStringLiteral("/enc/noiv.m3u8")), outPath(QStringLiteral("many.ts")));
    ASSERT_FALSE(many.error);
    ASSERT_EQ(many.events.size(), fx->encSegments + 1);
    for (int i = 0; i + 1 < many.events.size(); ++i) {
        EXPECT_LE(many.events[i].percent, 99);
        EXPECT_DOUBLE_EQ(many.events[i].percent, std::min(99.0, (i + 1) * 100.0 / fx->encSegments));
    }
    EXPECT_EQ(many.last().totalSize, sizeText(fx->plainSeq.size()));
}

// Paused for ten seconds after a speed was shown: the row shows none while paused, and the first
// speed after the resume is measured after it, not spread over the pause.
TEST_F(HlsEngine, APauseShowsNoSpeedAndTheSpeedAfterItIsNotSpreadOverIt) {
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 12; ++i) playlist += "#EXTINF:1,\nseg" + QByteArray::number(i) + ".ts\n";
    playlist += "#EXT-X-ENDLIST\n";
    routePlaylist(QStringLiteral("/paced/list.m3u8"), playlist);
    constexpr int kRate = 1024 * 1024;
    server.routePrefix(QStringLiteral("/paced/seg"), [](const Request &) {
        Response r = Response::text(200, QByteArray(256 * 1024, char(0x47)), "video/mp2t");
        r.bytesPerSecond = kRate; // a quarter of a second each
        return r;
    });
    auto &engine = hlsEngine();
    const QString id = nextTaskId();
    auto stream = engine.download(server.url(QStringLiteral("/paced/list.m3u8")), outPath(QStringLiteral("paced.ts")), id);
    QList<DownloadProgress> events;
    bool done = false;
    stream.listen([&](const DownloadProgress &p) { events.append(p); }, {}, [&]() { done = true; });
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return !events.isEmpty() && events.last().bytesPerSecond; }));
    engine.pause(id);
    const qint64 pausedAt = Clock::monotonicMs();
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return zorbel::test::VirtualTime::since(pausedAt) >= 10000; }));
    EXPECT_FALSE(events.last().bytesPerSecond) << "paused, the row shows " << events.last().speed.toStdString();
    const qsizetype resumedAt = events.size();
    engine.resume(id);
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done; }));
    std::optional<qint64> first;
    for (qsizetype k = resumedAt; k < events.size() && !first; ++k) first = events[k].bytesPerSecond;
    ASSERT_TRUE(first);
    // (The entry asked for before the pause may come at once from its buffer: no bound above.)
    EXPECT_GE(*first, kRate * 3 / 4);
}

// A segment whose server stops sending part-way, after speeds were shown: while nothing comes the
// row shows no speed (as a stalled HTTP body reads none after the rate's window), and the run
// ends whole once the bytes come again.
TEST_F(HlsEngine, AStallInsideASegmentShowsNoSpeed) {
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 5; ++i) playlist += "#EXTINF:1,\nseg" + QByteArray::number(i) + ".ts\n";
    playlist += "#EXT-X-ENDLIST\n";
    routePlaylist(QStringLiteral("/stall/list.m3u8"), playlist);
    constexpr qint64 kSegment = 256 * 1024;
    const auto release = std::make_shared<bool>(false);
    server.routePrefix(QStringLiteral("/stall/seg"), [release](const Request &request) {
        Response r = Response::text(200, QByteArray(kSegment, char(0x47)), "video/mp2t");
        r.bytesPerSecond = 1024 * 1024;
        if (request.path.endsWith(QLatin1String("seg3.ts"))) {
            r.holdAfter = kSegment / 4; // a quarter of the segment, then nothing until released
            r.release = release;
        }
        return r;
    });
    auto &engine = hlsEngine();
    auto stream = engine.download(server.url(QStringLiteral("/stall/list.m3u8")), outPath(QStringLiteral("stall.ts")), nextTaskId());
    QList<DownloadProgress> events;
    bool done = false;
    std::exception_ptr error;
    stream.listen([&](const DownloadProgress &p) { events.append(p); }, [&](std::exception_ptr e) { error = e; },
                  [&]() { done = true; });
    // Three entries in and a speed shown; the fourth stands still from a quarter on.
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return !events.isEmpty() && events.last().doneBytes == 3 * kSegment; }));
    ASSERT_TRUE(events.last().bytesPerSecond);
    const qint64 stalledAt = Clock::monotonicMs();
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return zorbel::test::VirtualTime::since(stalledAt) >= 10000; }));
    ASSERT_FALSE(done);
    EXPECT_FALSE(events.last().bytesPerSecond) << "stalled, the row shows " << events.last().speed.toStdString();
    EXPECT_EQ(events.last().doneBytes, 3 * kSegment);
    *release = true;
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done || error; }));
    EXPECT_FALSE(error);
    EXPECT_EQ(QFileInfo(outPath(QStringLiteral("stall.ts"))).size(), 5 * kSegment);
}

TEST_F(HlsEngine, PauseHoldsBetweenEntriesAndCancelEndsWithoutEvent) {
    auto &engine = hlsEngine();
    const QString target = outPath(QStringLiteral("held.ts"));

    // Paused before the first entry: nothing is fetched until resume.
    const QString id = nextTaskId();
    auto stream = engine.download(server.url(QStringLiteral("/enc/noiv.m3u8")), target, id);
    engine.pause(id);
    int events = 0;
    bool done = false;
    std::exception_ptr error;
    stream.listen([&](const DownloadProgress &) { ++events; }, [&](std::exception_ptr e) { error = e; }, [&]() { done = true; });
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return QFile::exists(target + QStringLiteral(".download")); }));
    const qint64 pausedAt = Clock::monotonicMs(); // several rounds of the pause loop
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return zorbel::test::VirtualTime::since(pausedAt) >= 1500; }));
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(server.requestsFor(QStringLiteral("/enc/seg7.ts")).isEmpty());
    engine.resume(id);
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done; }));
    EXPECT_FALSE(error);
    EXPECT_EQ(events, fx->encSegments + 1);
    EXPECT_EQ(readFile(target), fx->plainSeq);

    // Cancelled while paused: the stream ends with no event, the part file stays.
    const QString id2 = nextTaskId();
    const QString target2 = outPath(QStringLiteral("cancelled.ts"));
    auto stream2 = engine.download(server.url(QStringLiteral("/enc/noiv.m3u8")), target2, id2);
    engine.pause(id2);
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return QFile::exists(target2 + QStringLiteral(".download")); }));
    engine.cancel(id2);
    const Outcome o = runSync(collect(stream2), 5s);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(o.events.isEmpty());
    EXPECT_TRUE(QFile::exists(target2 + QStringLiteral(".download")));
    EXPECT_FALSE(QFile::exists(target2));

    // A pause given before the run starts is forgotten.
    const QString id3 = nextTaskId();
    engine.pause(id3);
    engine.cancel(id3);
    const Outcome fresh = runSync(collect(engine.download(server.url(QStringLiteral("/enc/noiv.m3u8")),
                                                          outPath(QStringLiteral("fresh.ts")), id3)));
    EXPECT_FALSE(fresh.error);
    EXPECT_EQ(fresh.last().percent, 100);
}

TEST_F(HlsEngine, PlaylistsAndKeysPastTheirCapFailClearly) {
    const QString tooLarge = QStringLiteral("Playlist larger than 8.0 MB [playlist 127.0.0.1]");
    // A body past the cap, and a declared length past it (refused before any body is read).
    QByteArray big = "#EXTM3U\n";
    big += QByteArray(HlsDownloadEngine::kPlaylistCap, '#');
    routePlaylist(QStringLiteral("/cap/big.m3u8"), big);
    server.route(QStringLiteral("/cap/declared.m3u8"), [](const Request &) {
        Response r = Response::text(200, "#EXTM3U\n", "application/vnd.apple.mpegurl");
        r.declaredLength = HlsDownloadEngine::kPlaylistCap + 1;
        return r;
    });
    routePlaylist(QStringLiteral("/cap/key.m3u8"), "#EXT-X-KEY:METHOD=AES-128,URI=\"big.key\"\n#EXTINF:1,\ns.ts\n");
    server.serveBytes(QStringLiteral("/cap/big.key"), QByteArray(HlsDownloadEngine::kKeyCap + 1, 'k'));
    server.serveBytes(QStringLiteral("/cap/s.ts"), QByteArray(32, 's'));
    const struct {
        const char *path;
        QString message;
    } cases[] = {{"/cap/big.m3u8", tooLarge}, {"/cap/declared.m3u8", tooLarge}, {"/cap/key.m3u8", S::errExtractionFailed()}};
    for (const auto &c : cases) {
        const Outcome o = download(server.url(QString::fromLatin1(c.path)), outPath(QStringLiteral("cap.ts")));
        ASSERT_TRUE(o.error) << c.path;
        EXPECT_TRUE(isA<AppError>(o.error)) << c.path;
        EXPECT_EQ(o.message(), c.message) << c.path;
    }
    EXPECT_TRUE(server.requestsFor(QStringLiteral("/cap/s.ts")).isEmpty()); // the key comes before the segment
}

TEST_F(HlsEngine, AFailedAttemptIsCutBackAndTheRetryDecryptsAfresh) {
    // The first answer of an encrypted segment breaks off half-way; the second is whole. The part
    // file must hold the segment once, decrypted from its first byte.
    const QByteArray key = randomBytes(16);
    QTemporaryDir scratch;
    const QByteArray plain = randomBytes(3 * 1024 * 1024 + 5);
    const QByteArray sealed = opensslEncrypt(plain, key, Steps::sequenceIv(0), scratch.path());
    routePlaylist(QStringLiteral("/cut/media.m3u8"), "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:1,\ns.ts\n");
    server.serveBytes(QStringLiteral("/cut/k.bin"), key);
    int answers = 0;
    server.route(QStringLiteral("/cut/s.ts"), [&answers, sealed](const Request &) {
        Response r;
        r.body = sealed;
        if (++answers == 1) r.dropAfter = sealed.size() / 2;
        return r;
    });
    const QString target = outPath(QStringLiteral("cut.ts"));
    const Outcome o = download(server.url(QStringLiteral("/cut/media.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    // At least the broken answer and a whole one (a loaded machine may time out one more attempt).
    EXPECT_GE(answers, 2);
    EXPECT_TRUE(readFile(target) == plain);
}

TEST_F(HlsEngine, EntriesGoBackToBackWhateverTheirPaddingAndARetryCutsBackToTheEntryBefore) {
    // Each entry is handed to the writer thread without waiting for it, and the next one is placed
    // right behind it there: encrypted entries of every padding length (1 to 16 bytes cut off), a
    // clear one among them, an empty one, and an entry whose first answer breaks off half-way
    // right after an encrypted one. The file must be the plain entries back to back, and each
    // entry gives its event once it is written.
    const QByteArray key = randomBytes(16);
    QTemporaryDir scratch;
    const QList<int> sizes = {1, 16, 17, 0, 70003, 2 * 1024 * 1024 + 9, 31, 1024 * 1024 + 15};
    QByteArray playlist = "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n";
    QByteArray whole;
    QList<QByteArray> bodies;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray plain = randomBytes(sizes[i]);
        whole += plain;
        if (i == 6) {
            // In the clear between two encrypted entries.
            playlist += "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\ns6.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n";
            bodies << plain;
            continue;
        }
        playlist += "#EXTINF:1,\ns" + QByteArray::number(i) + ".ts\n";
        bodies << opensslEncrypt(plain, key, Steps::sequenceIv(i), scratch.path());
    }
    routePlaylist(QStringLiteral("/seam/media.m3u8"), playlist);
    server.serveBytes(QStringLiteral("/seam/k.bin"), key);
    int brokenAnswers = 0;
    for (int i = 0; i < bodies.size(); ++i) {
        const QByteArray body = bodies[i];
        server.route(QStringLiteral("/seam/s%1.ts").arg(i), [i, body, &brokenAnswers](const Request &) {
            Response r;
            r.body = body;
            // The entry after the 2 MiB encrypted one breaks off on its first answer: cut back to
            // where that one ended, which only the writer thread knows when the cut is made.
            if (i == 6 && brokenAnswers++ == 0) r.dropAfter = body.size() / 2;
            return r;
        });
    }
    const QString target = outPath(QStringLiteral("seam.ts"));
    const Outcome o = download(server.url(QStringLiteral("/seam/media.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_GE(brokenAnswers, 2);
    EXPECT_TRUE(readFile(target) == whole);
    // One event per entry, then the final one with every byte.
    ASSERT_EQ(o.events.size(), sizes.size() + 1);
    EXPECT_EQ(o.last().doneBytes, whole.size());
}

TEST_F(HlsEngine, A206ForAnotherRangeIsNeverWritten) {
    routePlaylist(QStringLiteral("/wr/media.m3u8"), "#EXT-X-BYTERANGE:100@1000\n#EXTINF:1,\nall.ts\n");
    const QByteArray file = randomBytes(5000);
    server.route(QStringLiteral("/wr/all.ts"), [file](const Request &) {
        Response r; // a 206 that states and sends the file's first bytes
        r.status = 206;
        r.body = file.left(100);
        r.header("Content-Range", "bytes 0-99/5000");
        return r;
    });
    const QString target = outPath(QStringLiteral("wr.ts"));
    const Outcome o = download(server.url(QStringLiteral("/wr/media.m3u8")), target);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(isA<NetworkError>(o.error));
    EXPECT_EQ(o.message(), QStringLiteral("Server sent another range than bytes=1000-1099 [segment 127.0.0.1]"));
    EXPECT_EQ(server.requestsFor(QStringLiteral("/wr/all.ts")).size(), 5);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(QFileInfo(target + QStringLiteral(".download")).size(), 0);
}

namespace {

// Resident memory of this process in bytes.
qint64 residentBytes() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

} // namespace

TEST_F(HlsEngine, AnEndlessSegmentStreamsWithFlatMemoryUntilItsTimeLimit) {
    // The first answer declares a terabyte, sends 48 MiB and then nothing more: the 45 s limit of the
    // entry ends it. The retry gets the real segment. Memory stays flat all along (the bytes go to the
    // part file, not into memory), and the 48 MiB are cut off the part file again.
    constexpr qint64 kSent = 48 * 1024 * 1024;
    const QByteArray flood(kSent, 'x');
    routePlaylist(QStringLiteral("/end/media.m3u8"), "#EXTINF:1,\nfirst.ts\n#EXTINF:1,\nendless.ts\n");
    server.serveBytes(QStringLiteral("/end/first.ts"), "first ");
    int answers = 0;
    server.route(QStringLiteral("/end/endless.ts"), [&answers, flood](const Request &) {
        Response r;
        if (++answers == 1) {
            r.body = flood;
            r.declaredLength = qint64(1) << 40;
        } else {
            r.body = "second";
        }
        return r;
    });
    const qint64 before = residentBytes();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&peak] { peak = std::max(peak, residentBytes()); });
    sampler.start(5);
    const QString target = outPath(QStringLiteral("endless.ts"));
    const Outcome o = download(server.url(QStringLiteral("/end/media.m3u8")), target);
    sampler.stop();
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(answers, 2);
    EXPECT_GE(server.bodyBytesSent(), kSent);
    EXPECT_EQ(readFile(target), "first second");
    EXPECT_LT(peak - before, 32 * 1024 * 1024) << "peak " << peak << " before " << before;
}

TEST_F(HlsEngine, TheNextRequestIsUnderWayWhileASegmentStreamsAndTheOrderStays) {
    // Segment a trickles in; b's request must reach the server before a's last byte has left it.
    // b's early answer is a 503: that is b's first attempt, retried after the usual wait.
    routePlaylist(QStringLiteral("/pipe/media.m3u8"), "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXTINF:1,\nc.ts\n");
    const QByteArray a = QByteArray(60000, 'a'), b = QByteArray(5000, 'b'), c = QByteArray(7000, 'c');
    server.route(QStringLiteral("/pipe/a.ts"), [a](const Request &) {
        Response r;
        r.body = a;
        r.bytesPerSecond = 200000;
        return r;
    });
    qint64 sentWhenBAsked = -1;
    int bAnswers = 0;
    server.route(QStringLiteral("/pipe/b.ts"), [&, b](const Request &) {
        if (++bAnswers == 1) {
            sentWhenBAsked = server.bodyBytesSent();
            return Response::text(503, "busy");
        }
        Response r;
        r.body = b;
        return r;
    });
    server.serveBytes(QStringLiteral("/pipe/c.ts"), c);
    const QString target = outPath(QStringLiteral("pipe.ts"));
    const Outcome o = download(server.url(QStringLiteral("/pipe/media.m3u8")), target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_TRUE(readFile(target) == a + b + c);
    ASSERT_GE(sentWhenBAsked, 0);
    EXPECT_LT(sentWhenBAsked, a.size()) << "b was asked for only after a had been sent";
    EXPECT_EQ(bAnswers, 2);
    EXPECT_EQ(server.requestsFor(QStringLiteral("/pipe/c.ts")).size(), 1);
    EXPECT_EQ(o.events.size(), 4);
}

TEST_F(HlsEngine, ACancelStopsTheEntryInFlightAtItsNextBlockAndDropsItsBytes) {
    // The second entry trickles in for minutes; a cancel given while it streams ends the run at once,
    // with no event after the first entry's, and the part file holds the first entry only.
    routePlaylist(QStringLiteral("/cx/media.m3u8"), "#EXTINF:1,\nfirst.ts\n#EXTINF:1,\nslow.ts\n");
    server.serveBytes(QStringLiteral("/cx/first.ts"), "first");
    server.route(QStringLiteral("/cx/slow.ts"), [](const Request &) {
        Response r;
        r.body = QByteArray(10 * 1024 * 1024, 's');
        r.bytesPerSecond = 50000;
        return r;
    });
    auto &engine = hlsEngine();
    const QString id = nextTaskId();
    const QString target = outPath(QStringLiteral("cx.ts"));
    auto stream = engine.download(server.url(QStringLiteral("/cx/media.m3u8")), target, id);
    QList<DownloadProgress> events;
    bool done = false;
    std::exception_ptr error;
    stream.listen([&](const DownloadProgress &e) { events << e; }, [&](std::exception_ptr e) { error = e; }, [&]() { done = true; });
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return QFileInfo(target + QStringLiteral(".download")).size() > 20000; }));
    engine.cancel(id);
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return done; }));
    EXPECT_FALSE(error);
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(readFile(target + QStringLiteral(".download")), "first");
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(HlsEngine, TheFinishedFileTakesAFreeOrClaimedNameAndReplacesNothing) {
    const struct {
        const char *name;
        const char *playlist;
        const char *output;
        const char *existing;  // a file of the user's, there before the run
        const char *claimed;   // what the claim function gives; none: no claim function
        const char *wanted;    // the name the run asks for
        const char *landed;
        QByteArray *expected;
    } cases[] = {
        {"MPEG-TS over a file of the output name", "/enc/noiv.m3u8", "t.ts", "t.ts", nullptr, nullptr, "t (1).ts", &fx->plainSeq},
        {"fMP4 over a file of its .mp4 name", "/fm/fm.m3u8", "f.ts", "f.mp4", nullptr, nullptr, "f (1).mp4", &fx->fmp4},
        {"fMP4 whose .mp4 name another task holds", "/fm/fm.m3u8", "g", nullptr, "g (3).mp4", "g.mp4", "g (3).mp4", &fx->fmp4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray mine = "the user's own " + QByteArray(c.name);
        if (c.existing) writeFile(outPath(QString::fromLatin1(c.existing)), mine);
        QStringList asked;
        HlsDownloadEngine::ClaimPath claim;
        if (c.claimed)
            claim = [&asked, this, claimed = QString::fromLatin1(c.claimed)](const QString &wanted) {
                asked << wanted;
                return outPath(claimed);
            };
        const Outcome o = runSync(collect(hlsEngine().download(
            server.url(QString::fromLatin1(c.playlist)), outPath(QString::fromLatin1(c.output)), nextTaskId(), {}, {}, claim)));
        ASSERT_FALSE(o.error) << o.message().toStdString();
        const QString landed = outPath(QString::fromLatin1(c.landed));
        EXPECT_EQ(o.last().filePath, landed);
        EXPECT_TRUE(readFile(landed) == *c.expected);
        if (c.existing) {
            EXPECT_EQ(readFile(outPath(QString::fromLatin1(c.existing))), mine);
        }
        if (c.wanted) {
            EXPECT_EQ(asked, QStringList{outPath(QString::fromLatin1(c.wanted))});
        }
        EXPECT_FALSE(QFile::exists(outPath(QString::fromLatin1(c.output)) + QStringLiteral(".download")));
    }
}

TEST_F(HlsEngine, ARunThatANewerRunReplacedWritesAndReportsNothing) {
    // Cancel and retry at once, while the first run is still winding down: in the middle of an
    // answer whose end never comes (its server states one byte more than it sends), or paused
    // before its first entry.
    const QByteArray a(100 * 1024, 'a'), b(120 * 1024, 'b'), c(80 * 1024, 'c');
    routePlaylist(QStringLiteral("/rr/media.m3u8"), "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXTINF:1,\nc.ts\n");
    server.serveBytes(QStringLiteral("/rr/a.ts"), a);
    server.serveBytes(QStringLiteral("/rr/c.ts"), c);
    auto holdFirstB = std::make_shared<bool>(false);
    server.route(QStringLiteral("/rr/b.ts"), [b, holdFirstB](const Request &) {
        Response r = Response::text(200, b, "application/octet-stream");
        if (std::exchange(*holdFirstB, false)) r.declaredLength = b.size() + 1;
        return r;
    });
    enum class Hold { answer, pause };
    const struct {
        const char *name;
        Hold hold;
    } cases[] = {{"waiting for an answer", Hold::answer}, {"paused", Hold::pause}};
    auto &engine = hlsEngine();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        server.clearRequests();
        *holdFirstB = k.hold == Hold::answer;
        const QString id = nextTaskId();
        const QString target = outPath(QStringLiteral("rr-%1.ts").arg(id));
        auto first = engine.download(server.url(QStringLiteral("/rr/media.m3u8")), target, id);
        if (k.hold == Hold::pause) engine.pause(id);
        int firstEvents = 0;
        bool firstFinished = false;
        bool firstDone = false;
        std::exception_ptr firstError;
        first.listen(
            [&](const DownloadProgress &e) {
                ++firstEvents;
                if (e.filePath) firstFinished = true;
            },
            [&](std::exception_ptr e) { firstError = e; }, [&]() { firstDone = true; });
        if (k.hold == Hold::answer) {
            ASSERT_TRUE(zorbel::test::waitUntil(
                [&] { return QFileInfo(target + QStringLiteral(".download")).size() == a.size() + b.size(); }));
        } else {
            ASSERT_TRUE(zorbel::test::waitUntil([&] { return QFile::exists(target + QStringLiteral(".download")); }));
        }
        engine.cancel(id);
        const Outcome second = runSync(collect(engine.download(server.url(QStringLiteral("/rr/media.m3u8")), target, id)));
        ASSERT_FALSE(second.error) << second.message().toStdString();
        EXPECT_EQ(second.last().filePath, target);
        EXPECT_TRUE(readFile(target) == a + b + c);

        // One request for b of each run that got there: the held one of the first run, the second's.
        EXPECT_EQ(server.requestsFor(QStringLiteral("/rr/b.ts")).size(), k.hold == Hold::answer ? 2 : 1);

        // The first run ends once its request does: it asks for nothing more and reports nothing.
        server.dropAll();
        ASSERT_TRUE(zorbel::test::waitUntil([&] { return engine.runsOf(id) == 0 && firstDone; }));
        EXPECT_FALSE(firstError) << errorText(firstError).toStdString();
        // Its events are those of the entries it finished before the cancel (a, when it was
        // answered), delivered perhaps after it: never one for b or c, never the last.
        EXPECT_LE(firstEvents, k.hold == Hold::answer ? 1 : 0);
        EXPECT_FALSE(firstFinished);
        EXPECT_TRUE(readFile(target) == a + b + c);
        // Counted once both runs are over, as a request made before the cancel may reach the
        // server only after it: the first run's requests are a, the held b and c, which is under
        // way while b streams; Qt may send the b the drop cut once more on a new connection,
        // which is still the request the run had in flight, whose bytes go nowhere.
        const bool answered = k.hold == Hold::answer;
        EXPECT_EQ(server.requestsFor(QStringLiteral("/rr/a.ts")).size(), answered ? 2 : 1);
        EXPECT_LE(server.requestsFor(QStringLiteral("/rr/b.ts")).size(), answered ? 3 : 1);
        EXPECT_LE(server.requestsFor(QStringLiteral("/rr/c.ts")).size(), answered ? 2 : 1);
        for (const Request &r : server.requests())
            EXPECT_TRUE(QStringList({QStringLiteral("/rr/media.m3u8"), QStringLiteral("/rr/a.ts"), QStringLiteral("/rr/b.ts"),
                                     QStringLiteral("/rr/c.ts")})
                            .contains(r.path))
                << r.path.toStdString();
        EXPECT_EQ(QDir(out.path()).entryList({QStringLiteral("rr-%1*").arg(id)}, QDir::Files | QDir::Hidden),
                  QStringList{QFileInfo(target).fileName()});
    }
}

TEST_F(HlsEngine, CookieGoesOnlyToThePlaylistsOwnSite) {
    const QByteArray other = "http://localhost:" + QByteArray::number(server.port());
    routePlaylist(QStringLiteral("/c/media.m3u8"),
                  "#EXT-X-KEY:METHOD=AES-128,URI=\"" + other + "/c/key.bin\"\n#EXTINF:1,\nown.ts\n#EXTINF:1,\n" + other + "/c/cdn.ts\n");
    const QByteArray key = randomBytes(16);
    QTemporaryDir scratch;
    server.serveBytes(QStringLiteral("/c/key.bin"), key);
    server.serveBytes(QStringLiteral("/c/own.ts"), opensslEncrypt("own site", key, Steps::sequenceIv(0), scratch.path()));
    server.serveBytes(QStringLiteral("/c/cdn.ts"), opensslEncrypt("other site", key, Steps::sequenceIv(1), scratch.path()));
    const QString target = outPath(QStringLiteral("c.ts"));
    const Outcome o = download(server.url(QStringLiteral("/c/media.m3u8")), target, QStringLiteral("sid=secret"));
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), "own siteother site");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/c/media.m3u8")).at(0).header("Cookie"), "sid=secret");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/c/own.ts")).at(0).header("Cookie"), "sid=secret");
    const Request cdn = server.requestsFor(QStringLiteral("/c/cdn.ts")).at(0);
    EXPECT_TRUE(cdn.header("Host").startsWith("localhost"));
    EXPECT_FALSE(cdn.hasHeader("Cookie"));
    EXPECT_FALSE(server.requestsFor(QStringLiteral("/c/key.bin")).at(0).hasHeader("Cookie"));
    EXPECT_TRUE(cdn.header("User-Agent").startsWith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
}

TEST_F(HlsEngine, OnlyHttpUrlsAreFetched) {
    QTemporaryDir local;
    writeFile(local.filePath(QStringLiteral("secret.ts")), "local file");
    routePlaylist(QStringLiteral("/s/file.m3u8"), "#EXTINF:1,\nfile://" + QFile::encodeName(local.filePath(QStringLiteral("secret.ts"))) + "\n");
    routePlaylist(QStringLiteral("/s/data.m3u8"), "#EXT-X-KEY:METHOD=AES-128,URI=\"data:application/octet-stream;base64,"
                                                  "AAECAwQFBgcICQoLDA0ODw==\"\n#EXTINF:1,\nseg.ts\n");
    server.serveBytes(QStringLiteral("/s/seg.ts"), QByteArray(32, 's'));
    routePlaylist(QStringLiteral("/s/variant.m3u8"), "#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://127.0.0.1/v.m3u8\n");
    for (const char *path : {"/s/file.m3u8", "/s/data.m3u8", "/s/variant.m3u8"}) {
        const QString target = outPath(QStringLiteral("s.ts"));
        const Outcome o = download(server.url(QString::fromLatin1(path)), target);
        ASSERT_TRUE(o.error) << path;
        EXPECT_TRUE(isA<NetworkError>(o.error)) << path << ": " << o.message().toStdString();
        EXPECT_TRUE(o.message().startsWith(S::errInvalidScheme())) << o.message().toStdString();
        EXPECT_FALSE(QFile::exists(target));
    }
}

namespace {

// Stands in for the page: every request is logged and made from the test's own client, with none
// of the engine's headers.
struct FakeFetcherLog {
    QStringList calls;
    bool failInit = false;
    bool disposed = false;
};

class FakeFetcher : public HlsPageFetcher {
public:
    explicit FakeFetcher(std::shared_ptr<FakeFetcherLog> log) : _log(std::move(log)) {}
    QCoro::Task<void> init(QUrl pageUrl) override {
        auto log = _log;
        log->calls << QStringLiteral("init ") + pageUrl.toString();
        if (log->failInit) throw AppError(QStringLiteral("no page today"));
        co_return;
    }
    QCoro::Task<QString> fetchText(QUrl url, qint64) override {
        auto log = _log;
        auto client = _client;
        log->calls << QStringLiteral("text ") + url.path();
        HttpHeaderList headers;
        headers.append({QByteArrayLiteral("X-Page"), QByteArrayLiteral("1")});
        HttpResponse r = co_await client->get(url, headers);
        QByteArray body;
        while (auto block = co_await r.body->next()) body += *block;
        co_return QString::fromUtf8(body);
    }
    QCoro::Task<QByteArray> fetchBytes(QUrl url, std::optional<QString> range, qint64) override {
        auto log = _log;
        auto client = _client;
        log->calls << QStringLiteral("bytes ") + url.path() + (range ? QStringLiteral(" ") + *range : QString());
        HttpHeaderList headers;
        headers.append({QByteArrayLiteral("X-Page"), QByteArrayLiteral("1")});
        if (range) headers.append({QByteArrayLiteral("Range"), range->toLatin1()});
        HttpResponse r = co_await client->get(url, headers);
        QByteArray body;
        while (auto block = co_await r.body->next()) body += *block;
        co_return body;
    }
    QCoro::Task<void> dispose() override {
        _log->disposed = true;
        co_return;
    }

private:
    std::shared_ptr<FakeFetcherLog> _log;
    std::shared_ptr<HttpClient> _client = std::make_shared<HttpClient>();
};

} // namespace

TEST_F(HlsEngine, WithARefererEveryRequestGoesThroughThePage) {
    auto log = std::make_shared<FakeFetcherLog>();
    hlsEngine().setFetcherFactory([log]() { return std::make_unique<FakeFetcher>(log); });
    const QString page = server.url(QStringLiteral("/watch/42"));
    const QString target = outPath(QStringLiteral("page.ts"));
    const Outcome o = download(server.url(QStringLiteral("/br/single.m3u8")), target, QStringLiteral("sid=1"), page);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), fx->singleFile);
    ASSERT_GE(log->calls.size(), 3);
    EXPECT_EQ(log->calls[0], QStringLiteral("init ") + page);
    EXPECT_EQ(log->calls[1], QStringLiteral("text /br/single.m3u8"));
    EXPECT_TRUE(log->calls[2].startsWith(QStringLiteral("bytes /br/single.ts bytes=0-")));
    EXPECT_TRUE(log->disposed);
    for (const auto &r : server.requests()) {
        EXPECT_EQ(r.header("X-Page"), "1") << r.path.toStdString();
        EXPECT_FALSE(r.hasHeader("Cookie"));
        EXPECT_FALSE(r.hasHeader("Referer"));
    }
}

TEST_F(HlsEngine, APageThatCannotOpenFallsBackToTheClientWithRefererAndOrigin) {
    auto log = std::make_shared<FakeFetcherLog>();
    log->failInit = true;
    hlsEngine().setFetcherFactory([log]() { return std::make_unique<FakeFetcher>(log); });
    const QString page = QStringLiteral("http://127.0.0.1:%1/watch/42?t=1").arg(server.port());
    const QString target = outPath(QStringLiteral("fallback.ts"));
    const Outcome o = download(server.url(QStringLiteral("/enc/noiv.m3u8")), target, {}, page);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(readFile(target), fx->plainSeq);
    EXPECT_EQ(log->calls, QStringList{QStringLiteral("init ") + page});
    EXPECT_TRUE(log->disposed);
    const Request first = server.requests().at(0);
    EXPECT_EQ(first.header("Referer"), page.toLatin1());
    EXPECT_EQ(first.header("Origin"), QStringLiteral("http://127.0.0.1:%1").arg(server.port()).toLatin1());
    EXPECT_FALSE(first.hasHeader("X-Page"));

    // No page fetcher installed (a program without the web library): the run takes the same road.
    hlsEngine().setFetcherFactory({});
    server.clearRequests();
    const Outcome none = download(server.url(QStringLiteral("/enc/noiv.m3u8")), outPath(QStringLiteral("noweb.ts")), {}, page);
    ASSERT_FALSE(none.error) << none.message().toStdString();
    EXPECT_EQ(readFile(outPath(QStringLiteral("noweb.ts"))), fx->plainSeq);
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().at(0).header("Referer"), page.toLatin1());
    EXPECT_EQ(server.requests().at(0).header("Origin"), QStringLiteral("http://127.0.0.1:%1").arg(server.port()).toLatin1());
}

