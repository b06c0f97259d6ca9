// HLS presentations whose variant keeps its sound in an audio rendition of its own (EXT-X-MEDIA
// TYPE=AUDIO with a URI), made by ffmpeg at run time and served from 127.0.0.1: the engine fetches
// both playlists, both sets of segments, and joins them into one file that has the source's video
// and sound from the first second, or fails with a clear text where they cannot be joined.

#include "services/hls/hls_download_engine.h"

#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_fixtures.h"
#include "media/media_fixtures.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::hls;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
namespace media = zorbel::test::media;

namespace {

// The engine under test, the test's own (it outlives every run the cases leave winding down).
HlsDownloadEngine &hlsEngine() {
    static HlsDownloadEngine engine;
    return engine;
}

// The media segments (and the initialisation section) a media playlist names, in order.
QStringList entriesOf(const QString &playlist) {
    QStringList out;
    const QString text = QString::fromLatin1(readFile(playlist));
    static const QRegularExpression mapRe(QStringLiteral("#EXT-X-MAP:URI=\"([^\"]+)\""));
    if (const auto m = mapRe.match(text); m.hasMatch()) out << m.captured(1);
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty() && !line.startsWith(QLatin1Char('#'))) out << line.trimmed();
    return out;
}

QByteArray concatenated(const QString &dir, const QStringList &entries) {
    QByteArray out;
    for (const QString &e : entries) out += readFile(dir + QLatin1Char('/') + e);
    return out;
}

// The suite's presentations, made once.
struct Presentations {
    QTemporaryDir root;
    QString dir(const QString &name) const { return root.path() + QLatin1Char('/') + name; }
    Presentations() {
        makeSplitPresentation(dir("ts"), "mpegts", false);
        makeSplitPresentation(dir("fm"), "fmp4", false);
        makeSplitPresentation(dir("enc"), "mpegts", true);
        // The same variant with its sound as packed audio (ADTS frames, no transport stream).
        makeSplitPresentation(dir("packed"), "mpegts", false);
        runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
                                           "-t", "2", "-c:a", "aac", "-f", "adts", "a0.aac"},
                dir("packed"));
        writeFile(dir("packed") + "/p1.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na0.aac\n#EXT-X-ENDLIST\n");
    }
};

Presentations *pr = nullptr;

int taskCounter = 0;

class HlsAudioRendition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!pr) pr = new Presentations();
    }
    static void TearDownTestSuite() {
        delete pr;
        pr = nullptr;
    }
    void SetUp() override {
        S::setLanguage(AppLang::en);
        ASSERT_TRUE(out.isValid());
        for (const char *name : {"ts", "fm", "enc", "packed"})
            serveDir(server, QStringLiteral("/%1/").arg(QLatin1String(name)), pr->dir(QLatin1String(name)));
    }
    Outcome download(const QString &path, const QString &output, const QString &taskId = {}) {
        const QString id = taskId.isEmpty() ? QStringLiteral("audio_%1").arg(++taskCounter) : taskId;
        return runSync(collect(hlsEngine().download(server.url(path), output, id)));
    }
    QString outPath(const QString &name) const { return out.path() + QLatin1Char('/') + name; }
    QStringList leftInOut() const { return QDir(out.path()).entryList(QDir::Files | QDir::Hidden); }
    void routePlaylist(const QString &path, const QByteArray &text) {
        server.route(path, [text](const Request &) { return Response::text(200, text, "application/vnd.apple.mpegurl"); });
    }
    QStringList requestedPaths() const {
        QStringList paths;
        for (const auto &r : server.requests()) paths << r.path;
        return paths;
    }

    TestHttpServer server;
    QTemporaryDir out;
};

} // namespace

// Each kind of presentation gives one file with one video and one audio stream, the length of the
// source, that decodes cleanly; the parts are gone, and the progress counts the entries of both.
TEST_F(HlsAudioRendition, VideoAndItsSeparateSoundBecomeOneFile) {
    const struct {
        const char *name;
        const char *file; // the file the run gives for "clip.ts"
        bool comparePackets;
    } cases[] = {
        {"ts", "clip.ts", true},
        {"fm", "clip.mp4", true},
        {"enc", "clip.ts", false}, // AES-128: both renditions encrypted, each segment with its key
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        const QString dir = pr->dir(QLatin1String(c.name));
        const QString target = outPath(QStringLiteral("%1/clip.ts").arg(QLatin1String(c.name)));
        const Outcome o = download(QStringLiteral("/%1/master.m3u8").arg(QLatin1String(c.name)), target);
        ASSERT_FALSE(o.error) << o.message().toStdString();
        const QString file = outPath(QStringLiteral("%1/%2").arg(QLatin1String(c.name), QLatin1String(c.file)));
        EXPECT_EQ(o.last().filePath, file);
        EXPECT_EQ(o.last().percent, 100);
        EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden), QStringList{QLatin1String(c.file)});

        EXPECT_EQ(streamKinds(file), QStringList({"video", "audio"}));
        EXPECT_NEAR(probedDuration(file), kPresentationSeconds, 0.5);
        EXPECT_EQ(media::decodeErrors(file), QByteArray());

        // The three playlists first, then every entry of both once (the next entries' requests go out
        // while one streams in, so the server may see them in any order); every entry counted once.
        const QStringList audio = entriesOf(dir + "/p1.m3u8");
        const QStringList video = entriesOf(dir + "/p0.m3u8");
        const QString at = QStringLiteral("/%1/").arg(QLatin1String(c.name));
        const QStringList paths = requestedPaths();
        EXPECT_EQ(paths.mid(0, 3), QStringList({at + "master.m3u8", at + "p0.m3u8", at + "p1.m3u8"}));
        QStringList entries;
        for (const QString &e : audio + video) entries << at + e;
        if (QString::fromLatin1(c.name) == QLatin1String("enc")) entries << at + "key.bin";
        QStringList fetched = paths.mid(3);
        entries.sort();
        fetched.sort();
        EXPECT_EQ(fetched, entries);
        // The sound's entries among the picture's from the start: its first is asked for before the
        // picture's second (until the sound is known to join, only the next entry goes out ahead).
        EXPECT_LT(paths.indexOf(at + audio.first()), paths.indexOf(at + video.value(1)));
        ASSERT_EQ(o.events.size(), audio.size() + video.size() + 1);
        for (qsizetype i = 0; i + 1 < o.events.size(); ++i) {
            EXPECT_LE(o.events[i].percent, 99);
            EXPECT_FALSE(o.events[i].filePath);
            if (i > 0) {
                EXPECT_GE(o.events[i].percent, o.events[i - 1].percent);
            }
        }

        if (c.comparePackets) {
            // Every packet of both renditions is in the file, with its time stamps.
            const QString scratch = outPath(QStringLiteral("%1/reference").arg(QLatin1String(c.name)));
            writeFile(scratch, concatenated(dir, video));
            const QByteArray videoPackets = media::packets(scratch, "v");
            writeFile(scratch, concatenated(dir, audio));
            const QByteArray audioPackets = media::packets(scratch, "a");
            QFile::remove(scratch);
            EXPECT_FALSE(videoPackets.isEmpty());
            EXPECT_EQ(media::packets(file, "v"), videoPackets);
            EXPECT_EQ(media::packets(file, "a"), audioPackets);
        }
    }
}

// Where the two cannot be joined the run fails with the clear text, never with a silent file: a
// container mix is refused before any segment is fetched, a sound that is no transport stream as
// soon as it is in, and inputs the joiner cannot read at the join. Nothing of the run's own is left.
TEST_F(HlsAudioRendition, SoundThatCannotBeJoinedFailsTheTaskClearly) {
    // The picture in MPEG-TS, the sound in fragmented MP4.
    routePlaylist("/mix/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"/fm/p1.m3u8\"\n"
                                      "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n/ts/p0.m3u8\n");
    // The sound's playlist names a file that is no transport stream at all, and one whose packets
    // carry no program table.
    routePlaylist("/junk/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n/ts/p0.m3u8\n");
    routePlaylist("/junk/a.m3u8", "#EXTM3U\n#EXTINF:1,\nnotable.ts\n#EXT-X-ENDLIST\n");
    QByteArray noTables;
    for (int i = 0; i < 50; ++i) noTables += QByteArray("\x47\x01\x00\x10", 4) + QByteArray(184, char(i));
    server.serveBytes("/junk/notable.ts", noTables);
    // fMP4 whose sound's initialisation section holds no movie box.
    routePlaylist("/nomoov/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                                         "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n/fm/p0.m3u8\n");
    routePlaylist("/nomoov/a.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\n/fm/s1_0.m4s\n#EXT-X-ENDLIST\n");
    server.serveBytes("/nomoov/init.mp4", QByteArray::fromHex("00000010") + "free" + QByteArray(8, '\0'));

    const struct {
        const char *master;
        const char *reason;
        // The folder of the picture's segments: a request the case before sent just ahead of its
        // failure may reach the server after that case ended, and is not this case's.
        const char *picture;
        int videoRequests; // of the picture's segments before the failure; -1: all of them
    } cases[] = {
        {"/mix/master.m3u8", "the video is MPEG-TS and the audio fragmented MP4", "/ts/", 0},
        // Found with the sound's first entry: at most the picture's first, whose request goes out
        // while that entry streams.
        {"/packed/master.m3u8", "the audio is not an MPEG transport stream", "/packed/", 1},
        {"/junk/master.m3u8", "the audio has no program table in its first 16 MB", "/ts/", -1},
        // Found as soon as both initialisation sections are in (the joined file's head is made from
        // them): at most the picture's first segment, whose request goes out meanwhile.
        {"/nomoov/master.m3u8", "no MP4 header in nomoov.mp4.audio.download", "/fm/", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.master);
        server.clearRequests();
        const QString target = outPath(QStringLiteral("nomoov.mp4"));
        const Outcome o = download(QLatin1String(c.master), target);
        ASSERT_TRUE(o.error);
        EXPECT_TRUE(isA<AppError>(o.error));
        EXPECT_EQ(o.message(), S::errSoundApart(QLatin1String(c.reason)));
        for (const auto &e : o.events) EXPECT_FALSE(e.filePath);
        int videoRequests = 0;
        for (const QString &p : requestedPaths())
            videoRequests += p.startsWith(QLatin1String(c.picture)) && p.contains("/s0_") ? 1 : 0;
        if (c.videoRequests >= 0)
            EXPECT_LE(videoRequests, c.videoRequests);
        else
            EXPECT_EQ(videoRequests, entriesOf(pr->dir("ts") + "/p0.m3u8").size());
        // The part file is the caller's to remove (as after any failure); nothing else is there.
        for (const QString &left : leftInOut()) EXPECT_EQ(left, QStringLiteral("nomoov.mp4.download"));
        QFile::remove(target + ".download");
    }
}

// A rendition whose URI is the variant's own playlist, or that has none, keeps the sound inside the
// variant: nothing more is fetched and the file is the variant's segments.
TEST_F(HlsAudioRendition, SoundInsideTheVariantIsNotFetchedTwice) {
    const QByteArray rendition[] = {",URI=\"/inside/v.m3u8\"", ""};
    for (const QByteArray &uri : rendition) {
        SCOPED_TRACE(uri.toStdString());
        server.clearRequests();
        routePlaylist("/inside/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES" + uri +
                                                 "\n#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n");
        routePlaylist("/inside/v.m3u8", "#EXTINF:1,\n/ts/s0_0.ts\n#EXT-X-ENDLIST\n");
        const QString target = outPath(QStringLiteral("inside.ts"));
        const Outcome o = download("/inside/master.m3u8", target);
        ASSERT_FALSE(o.error) << o.message().toStdString();
        EXPECT_EQ(readFile(target), readFile(pr->dir("ts") + "/s0_0.ts"));
        EXPECT_EQ(requestedPaths(), QStringList({"/inside/master.m3u8", "/inside/v.m3u8", "/ts/s0_0.ts"}));
        QFile::remove(target);
    }
}

// A cancel while the entries come in ends the run without a final event or an error, after the
// entry in flight and those already sent ahead of it; the sound's part file goes with the run, the
// part file stays for the caller as after any cancel. Twelve entries of each rendition (the same
// segments again), so that the entries sent ahead are far from all of them.
TEST_F(HlsAudioRendition, ACancelLeavesOnlyThePartFileForTheCaller) {
    QByteArray picture = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", sound = picture;
    for (int n = 0; n < 12; ++n) {
        picture += QStringLiteral("#EXTINF:1,\n/ts/s0_%1.ts?n=%2\n").arg(n % 4).arg(n).toLatin1();
        sound += QStringLiteral("#EXTINF:1,\n/ts/s1_%1.ts?n=%2\n").arg(n % 4).arg(n).toLatin1();
    }
    routePlaylist("/long/v.m3u8", picture + "#EXT-X-ENDLIST\n");
    routePlaylist("/long/a.m3u8", sound + "#EXT-X-ENDLIST\n");
    routePlaylist("/long/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\nv.m3u8\n");
    const QString dir = pr->dir("ts");
    server.routePrefix("/ts/", [dir](const Request &r) {
        // The sound's fifth entry (the ninth of the run) cancels as it is asked for.
        if (r.target == "/ts/s1_0.ts?n=4") hlsEngine().cancel(QStringLiteral("audio_cancel"));
        Response answer;
        answer.body = readFile(dir + r.path.mid(3));
        return answer;
    });
    const QString target = outPath(QStringLiteral("cancel.ts"));
    const Outcome o = download("/long/master.m3u8", target, QStringLiteral("audio_cancel"));
    EXPECT_FALSE(o.error) << o.message().toStdString();
    for (const auto &e : o.events) EXPECT_FALSE(e.filePath);
    // The run alternates sound n, picture n. The ninth entry's request goes out with the first
    // attempt of an entry at most five before it (one request a client: three for the picture,
    // three for the sound), and no entry after the ninth begins once the cancel is in: at most
    // the five after the ninth are asked for, none of them twice, and nothing from the eighth of
    // either rendition on.
    QStringList asked;
    for (const auto &r : server.requests())
        if (r.path.startsWith("/ts/")) asked << QString::fromLatin1(r.target);
    for (const QString &t : asked) EXPECT_EQ(asked.count(t), 1) << t.toStdString();
    for (int n = 7; n < 12; ++n) {
        EXPECT_FALSE(asked.contains(QStringLiteral("/ts/s0_%1.ts?n=%2").arg(n % 4).arg(n))) << n;
        EXPECT_FALSE(asked.contains(QStringLiteral("/ts/s1_%1.ts?n=%2").arg(n % 4).arg(n))) << n;
    }
    EXPECT_TRUE(asked.contains("/ts/s1_0.ts?n=4"));
    EXPECT_EQ(leftInOut(), QStringList{QStringLiteral("cancel.ts.download")});
}

// Once the sound is known to join, the next entries' requests go out while one streams in, one on
// each client with no entry in flight: with the picture's first entry held by the server, the
// sound's entries two and three after it are asked for meanwhile, and the held one is let go only
// then (the run would otherwise wait for it to time out and ask for it again).
TEST_F(HlsAudioRendition, TheNextEntriesAreAskedForWhileOneStreams) {
    const QString dir = pr->dir("ts");
    const auto release = std::make_shared<bool>(false);
    server.route("/ts/s0_0.ts", [dir, release](const Request &) {
        Response r;
        r.body = readFile(dir + "/s0_0.ts");
        if (!*release) {
            r.holdAfter = 1;
            r.release = release;
        }
        return r;
    });
    server.route("/ts/s1_2.ts", [dir, release](const Request &) {
        *release = true;
        Response r;
        r.body = readFile(dir + "/s1_2.ts");
        return r;
    });
    const QString target = outPath(QStringLiteral("ahead.ts"));
    const Outcome o = download("/ts/master.m3u8", target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(streamKinds(target), QStringList({"video", "audio"}));
    EXPECT_EQ(server.requestsFor("/ts/s0_0.ts").size(), 1);
    const QStringList paths = requestedPaths();
    EXPECT_LT(paths.indexOf("/ts/s1_2.ts"), paths.indexOf("/ts/s0_3.ts"));
}

// Variables of EXT-X-DEFINE in the URIs of both levels: the token of the master playlist's own URL
// (QUERYPARAM), imported by the media playlists (IMPORT), and a NAME/VALUE one; the CDN answers only
// requests that carry the token.
TEST_F(HlsAudioRendition, DefinedVariablesBuildEveryUri) {
    const QString dir = pr->dir("ts");
    QString master = QString::fromLatin1(readFile(dir + "/master.m3u8"));
    master.replace("#EXTM3U\n", "#EXTM3U\n#EXT-X-DEFINE:QUERYPARAM=\"token\"\n#EXT-X-DEFINE:NAME=\"root\",VALUE=\"/cdn\"\n");
    master.replace("URI=\"p1.m3u8\"", "URI=\"{$root}/p1.m3u8?token={$token}\"");
    master.replace("\np0.m3u8", "\n{$root}/p0.m3u8?token={$token}");
    routePlaylist("/cdn/master.m3u8", master.toLatin1());
    for (const char *name : {"p0.m3u8", "p1.m3u8"}) {
        QString media = QString::fromLatin1(readFile(dir + "/" + name));
        media.replace("#EXTM3U\n", "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"token\"\n");
        media.replace(QRegularExpression("\n(s\\d_\\d+\\.ts)"), "\n\\1?t={$token}");
        routePlaylist(QStringLiteral("/cdn/%1").arg(QLatin1String(name)), media.toLatin1());
    }
    server.routePrefix("/cdn/", [dir](const Request &r) {
        if (!r.target.endsWith("t=s3cr%2Ft") && !r.target.endsWith("token=s3cr%2Ft")) return Response::text(403, "no token");
        Response answer;
        answer.body = readFile(dir + "/" + r.path.mid(5));
        return answer;
    });
    const QString target = outPath(QStringLiteral("defined.ts"));
    const Outcome o = download("/cdn/master.m3u8?token=s3cr%2Ft", target);
    ASSERT_FALSE(o.error) << o.message().toStdString();
    EXPECT_EQ(streamKinds(target), QStringList({"video", "audio"}));
    EXPECT_GT(server.requests().size(), 5);
    for (const auto &r : server.requests()) EXPECT_TRUE(r.target.contains("s3cr%2Ft")) << r.target.toStdString();
}

namespace {

struct Box {
    QByteArray type;
    qsizetype start = 0;
    qsizetype size = 0;
};

// The boxes of bytes[from, to) (32-bit sizes; the walk stops at one that does not fit).
QList<Box> boxesOf(const QByteArray &bytes, qsizetype from = 0, qsizetype to = -1) {
    if (to < 0) to = bytes.size();
    QList<Box> out;
    for (qsizetype p = from; p + 8 <= to;) {
        const qsizetype size = qsizetype(quint32(quint8(bytes[p])) << 24 | quint32(quint8(bytes[p + 1])) << 16 |
                                         quint32(quint8(bytes[p + 2])) << 8 | quint32(quint8(bytes[p + 3])));
        if (size < 8 || size > to - p) break;
        out.append(Box{bytes.mid(p + 4, 4), p, size});
        p += size;
    }
    return out;
}

// The media bytes of a segment: its mdat boxes, whole.
QList<QByteArray> mdatsOf(const QByteArray &segment) {
    QList<QByteArray> out;
    for (const Box &b : boxesOf(segment))
        if (b.type == "mdat") out << segment.mid(b.start, b.size);
    return out;
}

} // namespace

// Fragmented MP4 with its sound apart is joined while the entries come in: with a later segment of
// the picture held by the server, the joined file (under its temporary name) already starts with
// one header of both tracks and holds every fragment fetched so far, once each, numbered in order;
// an entry whose first answer broke off is in it once. Let go, the run ends with the whole file;
// cancelled there, it leaves nothing of the join behind.
TEST_F(HlsAudioRendition, FragmentedMp4IsJoinedWhileTheEntriesComeIn) {
    const QString dir = pr->dir("fm");
    const QStringList video = entriesOf(dir + "/p0.m3u8");
    const QStringList audio = entriesOf(dir + "/p1.m3u8");
    ASSERT_EQ(video.size(), 5);
    ASSERT_GE(audio.size(), video.size());
    // In the order of the run: the sound's entries spread among the picture's, each initialisation
    // section first (with at least as many sound entries, sound 1 to 3 come before picture 3). The
    // picture's third media segment is held; everything before it must be in the joined file.
    const QStringList before = {audio[1], video[1], audio[2], video[2], audio[3]};
    const QString held = video[3];
    const QString broken = audio[1];

    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while held" : "let go");
        server.clearRequests();
        const auto release = std::make_shared<bool>(false);
        server.route("/fm/" + held, [dir, held, release](const Request &) {
            Response r;
            r.body = readFile(dir + "/" + held);
            r.holdAfter = 0; // the headers only: nothing of it is written until it is let go
            r.release = release;
            return r;
        });
        int brokenAnswers = 0;
        server.route("/fm/" + broken, [dir, broken, &brokenAnswers](const Request &) {
            Response r;
            r.body = readFile(dir + "/" + broken);
            if (++brokenAnswers == 1) r.dropAfter = r.body.size() / 2;
            return r;
        });

        const QString folder = outPath(cancel ? "cancel" : "live");
        const QString target = folder + "/clip.mp4";
        const QString joinedPath = target + ".joined.download";
        const QString id = QStringLiteral("audio_live_%1").arg(cancel);
        Stream<DownloadProgress> stream = hlsEngine().download(server.url("/fm/master.m3u8"), target, id);
        Outcome o;
        bool ended = false;
        stream.listen([&](const DownloadProgress &e) { o.events.append(e); }, [&](std::exception_ptr e) { o.error = e; },
                      [&] { ended = true; });

        // Every entry before the held one counted (it is then whole and patched: the two sections
        // and `before`), and its bytes in the joined file.
        const auto allIn = [&] {
            if (o.events.size() < before.size() + 2) return false;
            const QByteArray joined = readFile(joinedPath);
            for (const QString &e : before)
                for (const QByteArray &mdat : mdatsOf(readFile(dir + "/" + e)))
                    if (!joined.contains(mdat)) return false;
            return !server.requestsFor("/fm/" + held).isEmpty();
        };
        ASSERT_TRUE(zorbel::test::waitUntil(allIn, std::chrono::seconds(30)))
            << o.events.size() << " entries done; joined file " << QFileInfo(joinedPath).size() << " bytes; files "
            << QDir(folder).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString()
            << "; asked " << requestedPaths().join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_GE(brokenAnswers, 2);
        EXPECT_EQ(o.events.size(), before.size() + 2); // the held entry holds the run

        const QByteArray joined = readFile(joinedPath);
        const QList<Box> top = boxesOf(joined);
        ASSERT_GE(top.size(), 2);
        EXPECT_EQ(top[0].type, "ftyp");
        EXPECT_EQ(top[1].type, "moov");
        int tracks = 0;
        for (const Box &b : boxesOf(joined, top[1].start + 8, top[1].start + top[1].size)) tracks += b.type == "trak";
        EXPECT_EQ(tracks, 2);
        // Every box of the file read through to its end: nothing half-written or written twice.
        qsizetype end = 0;
        for (const Box &b : top) end = b.start + b.size;
        EXPECT_EQ(end, joined.size());
        for (const QString &e : before)
            for (const QByteArray &mdat : mdatsOf(readFile(dir + "/" + e))) EXPECT_EQ(joined.count(mdat), 1) << e.toStdString();
        // The fragments numbered 1, 2, 3, ... in the order they stand.
        quint32 expected = 0;
        for (const Box &moof : top) {
            if (moof.type != "moof") continue;
            for (const Box &c : boxesOf(joined, moof.start + 8, moof.start + moof.size)) {
                if (c.type != "mfhd") continue;
                const QByteArray n = joined.mid(c.start + 12, 4);
                EXPECT_EQ(quint32(quint8(n[0])) << 24 | quint32(quint8(n[1])) << 16 | quint32(quint8(n[2])) << 8 | quint8(n[3]),
                          ++expected);
            }
        }
        EXPECT_GE(expected, quint32(before.size()));

        if (cancel) hlsEngine().cancel(id);
        *release = true;
        ASSERT_TRUE(zorbel::test::waitUntil([&] { return ended || o.error; }, std::chrono::seconds(30)))
            << o.events.size() << " events";
        ASSERT_FALSE(o.error) << o.message().toStdString();
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        if (cancel) {
            for (const auto &e : o.events) EXPECT_FALSE(e.filePath);
            // The part file stays for the caller, as after any cancel; nothing of the join.
            EXPECT_EQ(left, QStringList{"clip.mp4.download"});
            continue;
        }
        EXPECT_EQ(o.last().filePath, target);
        EXPECT_EQ(left, QStringList{"clip.mp4"});
        EXPECT_EQ(streamKinds(target), QStringList({"video", "audio"}));
        EXPECT_NEAR(probedDuration(target), kPresentationSeconds, 0.5);
        EXPECT_EQ(media::decodeErrors(target), QByteArray());
        const QString scratch = folder + "/reference";
        writeFile(scratch, concatenated(dir, video));
        const QByteArray videoPackets = media::packets(scratch, "v");
        writeFile(scratch, concatenated(dir, audio));
        const QByteArray audioPackets = media::packets(scratch, "a");
        QFile::remove(scratch);
        EXPECT_EQ(media::packets(target, "v"), videoPackets);
        EXPECT_EQ(media::packets(target, "a"), audioPackets);
    }
}
