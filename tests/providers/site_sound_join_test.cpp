// Site videos whose sound comes apart, or that come in several files, pasted into the provider's
// link intake and started as the preview card's download button does: the reader's choice of
// rendition for the preferred height, the video and its sound fetched from the fake media host and
// joined into one MP4 by our muxer (ffprobe shows one video and one audio stream), a post without
// sound as a video-only file, the pieces of a long video joined into one FLV file of their whole
// length, and the size the task shows. The media are small files that ffmpeg makes at the start of
// the suite.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSet>

#include "core/format.h"
#include "core/http_client.h"
#include "providers/intake_fixture.h"
#include "support/peer_programs.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out, err;
};

ToolRun runTool(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    ToolRun r;
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) {
        r.err = "could not run " + program.toUtf8();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

void ffmpeg(QStringList args) { runTool(q("ffmpeg"), QStringList{q("-nostdin"), q("-v"), q("error"), q("-y")} + args); }

// The kinds of the file's streams as ffprobe lists them.
QStringList streamTypes(const QString &path) {
    const auto r = runTool(q("ffprobe"), {q("-v"), q("error"), q("-show_entries"), q("stream=codec_type"), q("-of"), q("csv=p=0"), path});
    QStringList types;
    for (const auto &line : QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts)) types << line.trimmed();
    return types;
}

// What ffmpeg reports while decoding every stream of the file (empty when it decodes cleanly).
QByteArray decodeErrors(const QString &path) {
    const auto r = runTool(q("ffmpeg"), {q("-nostdin"), q("-v"), q("error"), q("-i"), path, q("-f"), q("null"), q("-")});
    if (r.exitCode != 0 && r.err.isEmpty()) return "ffmpeg exit code " + QByteArray::number(r.exitCode);
    return r.err;
}

// The length of the file in seconds as ffprobe reads it.
double durationOf(const QString &path) {
    const auto r = runTool(q("ffprobe"), {q("-v"), q("error"), q("-show_entries"), q("format=duration"), q("-of"), q("csv=p=0"), path});
    return QString::fromUtf8(r.out).trimmed().toDouble();
}

QByteArray socialFixture(const QString &site, const char *name) {
    QFile f(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + q("/tests/services/social/fixtures/") + site + u'/' + q(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SiteSoundJoin : public IntakeFixture {
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QByteArray videoBytes, audioBytes, flvBytes;
    static inline QList<QByteArray> flvParts; // four pieces of one video, each starting at 0
    static inline double flvPartsSeconds = 0; // their lengths together
    static inline QStringList missing;

    static void SetUpTestSuite() {
        missing = missingPeerPrograms({q("ffmpeg"), q("ffprobe")});
        if (!missing.isEmpty()) return;
        media = new QTemporaryDir;
        const QString v = media->filePath(q("v.mp4")), a = media->filePath(q("a.mp4"));
        const QString fragmented = q("frag_keyframe+empty_moov+default_base_moof");
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=2:size=96x64:rate=25"), q("-c:v"), q("libx264"), q("-g"),
                       q("5"), q("-pix_fmt"), q("yuv420p"), q("-movflags"), fragmented, v});
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("sine=duration=2:sample_rate=44100"), q("-c:a"), q("aac"),
                       q("-frag_duration"), q("500000"), q("-movflags"), fragmented, a});
        // A progressive FLV file with both, as the site's older player serves it.
        const QString flv = media->filePath(q("p.flv"));
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=2:size=96x64:rate=25"), q("-f"), q("lavfi"), q("-i"),
                q("sine=duration=2:sample_rate=44100"), q("-c:v"), q("libx264"), q("-pix_fmt"), q("yuv420p"), q("-c:a"),
                q("aac"), q("-shortest"), flv});
        videoBytes = readFile(v);
        audioBytes = readFile(a);
        flvBytes = readFile(flv);
        // The pieces of a long video as the site's older player serves them: encoded one by one,
        // each starting at time 0.
        flvParts.clear();
        flvPartsSeconds = 0;
        for (const char *seconds : {"1", "1.5", "0.6", "1.2"}) {
            const QString piece = media->filePath(q("piece_") + q(seconds) + q(".flv"));
            ffmpeg({q("-f"), q("lavfi"), q("-i"), q("testsrc=size=96x64:rate=25:duration=") + q(seconds), q("-f"), q("lavfi"),
                    q("-i"), q("sine=sample_rate=44100:duration=") + q(seconds), q("-c:v"), q("libx264"), q("-g"), q("25"),
                    q("-pix_fmt"), q("yuv420p"), q("-c:a"), q("aac"), q("-shortest"), piece});
            flvParts << readFile(piece);
            flvPartsSeconds += durationOf(piece);
        }
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    TestHttpServer site; // the sites' web and API hosts
    TestHttpServer cdn;  // their media hosts

    void SetUp() override {
        if (!missing.isEmpty()) {
            reportMissingPeer(missing.join(q(", ")));
            GTEST_SKIP() << missingPeerText(missing.join(q(", ")));
        }
        IntakeFixture::SetUp();
        ASSERT_GT(videoBytes.size(), 1000) << "ffmpeg made no video fixture";
        ASSERT_GT(audioBytes.size(), 1000) << "ffmpeg made no audio fixture";
        ASSERT_GT(flvBytes.size(), 1000) << "ffmpeg made no FLV fixture";
        S::setLanguage(AppLang::en);
        provider->settings->autoCategorize = false;
        HttpClient::setHostOverridesForTesting({{q("www.reddit.com"), site.origin()},
                                                {q("api.bilibili.com"), site.origin()},
                                                {q("v.redd.it"), cdn.origin()},
                                                {q("upos-sz-mirrorcos.bilivideo.com"), cdn.origin()}});
    }
    void TearDown() override {
        HttpClient::setHostOverridesForTesting({});
        if (provider) IntakeFixture::TearDown();
    }

    void json(const QString &path, QByteArray body) {
        site.route(path, [body](const Request &) { return Response::text(200, body, "application/json"); });
    }

    // Every file of a video's folder on the media host: the manifest, the sound, each picture.
    void redditFiles(const QString &folder, const QStringList &pictures, const QStringList &sounds) {
        cdn.serveBytes("/" + folder + "/DASHPlaylist.mpd", socialFixture(q("reddit"), (folder + ".mpd").toUtf8().constData()),
                       "application/dash+xml");
        for (const QString &p : pictures) cdn.serveBytes("/" + folder + "/" + p, videoBytes, "video/mp4");
        for (const QString &s : sounds) cdn.serveBytes("/" + folder + "/" + s, audioBytes, "audio/mp4");
    }

    // The paths the media host was asked for, each once.
    QSet<QString> mediaAsked() const {
        QSet<QString> paths;
        for (const Request &r : cdn.requests())
            if (!r.path.endsWith(q(".mpd"))) paths.insert(r.path);
        return paths;
    }

    struct Started {
        std::shared_ptr<DownloadTask> task;
        QString file;
        QList<qint64> sizesShown; // the task's size at each change while it downloaded
    };

    // Pastes the link, starts the download for the preferred height as the card's button does, and
    // waits for the task to finish.
    Started pasteAndStart(const char *link, int preferredHeight) {
        fetch(q(link));
        EXPECT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
        if (!provider->videoInfo) return {};
        inside(*provider).setQualityHeightField(preferredHeight);
        cdn.clearRequests();
        auto sizes = std::make_shared<QList<qint64>>();
        const auto watching = QObject::connect(provider.get(), &DownloadProvider::changed, [this, sizes] {
            const auto task = newestTask();
            if (task && task->status == DownloadStatus::downloading && task->totalBytes > 0 &&
                (sizes->isEmpty() || sizes->back() != task->totalBytes))
                sizes->append(task->totalBytes);
        });
        runSync(provider->startDownload(q(link)));
        const auto task = newestTask();
        EXPECT_TRUE(task);
        if (!task) return {};
        EXPECT_TRUE(waitForStatus(task, DownloadStatus::completed, std::chrono::seconds(60)))
            << qualifiedName(task->status).toStdString() << ": " << task->errorMessage.value_or(QString()).toStdString();
        QObject::disconnect(watching);
        return {task, task->filePath.value_or(QString()), *sizes};
    }

    // A joined download showed the size of both parts once the second one's was known, never
    // either part's alone, and ends showing the joined file's size.
    static void expectJoinedSizes(const Started &started) {
        const qint64 both = videoBytes.size() + audioBytes.size();
        ASSERT_FALSE(started.sizesShown.isEmpty());
        EXPECT_EQ(started.sizesShown.back(), both);
        for (qint64 shown : started.sizesShown) EXPECT_GE(shown, videoBytes.size());
        const qint64 onDisk = QFileInfo(started.file).size();
        EXPECT_NE(onDisk, both); // the join is not the parts laid end to end
        EXPECT_EQ(started.task->totalBytes, onDisk);
        EXPECT_EQ(started.task->totalSize, compactSizeText(onDisk));
    }
};

TEST_F(SiteSoundJoin, RedditPostsGiveTheChosenRenditionWithItsSoundInOneMp4) {
    const struct {
        const char *name;
        const char *post;   // the post's JSON fixture
        QString folder;
        QStringList pictures, sounds; // the files of its folder
        int preferred;      // the preferred height
        QString picture;    // the file fetched for the picture
        QString sound;      // and for the sound; empty: none
        const char *file;   // the file made in the download folder
        const char *label;  // the task's quality label
    } cases[] = {
        {"today's CMAF post, preferring 1080: its best, 720", "post_cmaf.json", q("c7mafx"),
         {q("CMAF_720.mp4"), q("CMAF_480.mp4"), q("CMAF_360.mp4"), q("CMAF_270.mp4"), q("CMAF_220.mp4")},
         {q("CMAF_AUDIO_128.mp4"), q("CMAF_AUDIO_64.mp4")}, 1080, q("CMAF_720.mp4"), q("CMAF_AUDIO_128.mp4"),
         "Harbour seals at dusk.mp4", "720p"},
        {"the same post, preferring 360", "post_cmaf.json", q("c7mafx"),
         {q("CMAF_720.mp4"), q("CMAF_480.mp4"), q("CMAF_360.mp4"), q("CMAF_270.mp4"), q("CMAF_220.mp4")},
         {q("CMAF_AUDIO_128.mp4"), q("CMAF_AUDIO_64.mp4")}, 360, q("CMAF_360.mp4"), q("CMAF_AUDIO_128.mp4"),
         "Harbour seals at dusk.mp4", "360p"},
        {"a vertical 720x1280 post, preferring 1080: its 720", "post_vertical.json", q("v3rt1c"),
         {q("CMAF_720.mp4"), q("CMAF_480.mp4"), q("CMAF_360.mp4")}, {q("CMAF_AUDIO_128.mp4")}, 1080, q("CMAF_720.mp4"),
         q("CMAF_AUDIO_128.mp4"), "Stairwell echo.mp4", "720p"},
        {"a small 2018 post with bitrate names", "post_2018.json", q("o2018b"), {q("DASH_600_K")}, {q("audio")}, 1080,
         q("DASH_600_K"), q("audio"), "Cat meets cucumber.mp4", "202p"},
        {"a post without sound: a video-only file", "post_silent.json", q("s1l3nt"), {q("CMAF_480.mp4"), q("CMAF_360.mp4")},
         {}, 1080, q("CMAF_480.mp4"), {}, "Timelapse of the bay.mp4", "480p"},
    };
    const QString link = q("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json(q("/r/aww/comments/1b2c3d/otters_holding_hands.json"), socialFixture(q("reddit"), c.post));
        redditFiles(c.folder, c.pictures, c.sounds);

        const Started started = pasteAndStart(link.toUtf8().constData(), c.preferred);
        ASSERT_TRUE(started.task);
        EXPECT_EQ(started.file, QDir(downloadDir()).filePath(q(c.file)));
        EXPECT_EQ(started.task->qualityLabel, q(c.label));
        QSet<QString> expected{"/" + c.folder + "/" + c.picture};
        if (!c.sound.isEmpty()) expected.insert("/" + c.folder + "/" + c.sound);
        EXPECT_EQ(mediaAsked(), expected);
        if (c.sound.isEmpty()) {
            EXPECT_EQ(streamTypes(started.file), QStringList{q("video")});
            EXPECT_EQ(readFile(started.file), videoBytes); // the file itself, nothing joined
        } else {
            EXPECT_EQ(streamTypes(started.file), (QStringList{q("video"), q("audio")}));
            EXPECT_EQ(decodeErrors(started.file), QByteArray());
            expectJoinedSizes(started);
        }
        // Nothing of the run is left beside the file.
        EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files), QStringList{q(c.file)});
        // A task stored unfinished keeps its sound across a restart.
        EXPECT_EQ(DownloadTask::fromJson(started.task->toJson()).audioUrl, started.task->audioUrl);
        if (!c.sound.isEmpty()) {
            EXPECT_EQ(started.task->audioUrl, "https://v.redd.it/" + c.folder + "/" + c.sound);
        }

        provider->removeTask(started.task->id, true);
        ASSERT_TRUE(QDir(downloadDir()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(SiteSoundJoin, BilibiliDashAnswerGivesTheAvcVideoWithTheBestSoundInOneMp4) {
    json(q("/x/web-interface/view"),
         R"({"code":0,"data":{"bvid":"BV1xx411c7mD","cid":279786,"title":"Evening by the river","duration":2,"owner":{"name":"RiverCam"},"stat":{"view":12345}}})");
    json(q("/x/player/wbi/playurl"), socialFixture(q("bilibili"), "playurl_dash.json"));
    const QString folder = q("/upgcxcode/86/27/279786/279786-1-");
    for (const char *picture : {"100807", "100812", "100813", "100647", "100652", "100327", "100167"})
        cdn.serveBytes(folder + q(picture) + q(".m4s"), videoBytes, "video/mp4");
    for (const char *sound : {"30216", "30232", "30280"}) cdn.serveBytes(folder + q(sound) + q(".m4s"), audioBytes, "audio/mp4");

    const struct {
        int preferred;
        const char *picture;
        const char *label;
    } cases[] = {{1080, "100807", "1080p"}, {720, "100647", "720p"}, {240, "100167", "360p"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preferred);
        const Started started = pasteAndStart("https://www.bilibili.com/video/BV1xx411c7mD", c.preferred);
        ASSERT_TRUE(started.task);
        EXPECT_EQ(started.file, QDir(downloadDir()).filePath(q("Evening by the river.mp4")));
        EXPECT_EQ(started.task->qualityLabel, q(c.label));
        EXPECT_EQ(mediaAsked(), (QSet<QString>{folder + q(c.picture) + q(".m4s"), folder + q("30280.m4s")}));
        for (const Request &r : cdn.requests()) {
            EXPECT_EQ(r.header("Referer"), "https://www.bilibili.com/video/BV1xx411c7mD") << r.path.toStdString();
            EXPECT_FALSE(r.hasHeader("Cookie"));
        }
        EXPECT_EQ(streamTypes(started.file), (QStringList{q("video"), q("audio")}));
        EXPECT_EQ(decodeErrors(started.file), QByteArray());
        expectJoinedSizes(started);
        provider->removeTask(started.task->id, true);
        ASSERT_TRUE(QDir(downloadDir()).entryList(QDir::Files).isEmpty());
    }
}

// The site's older player answer: one FLV file with video and sound, whose host answers 403 to a
// request without the video page as Referer (as the real media hosts do).
TEST_F(SiteSoundJoin, BilibiliProgressiveFileIsFetchedWithTheVideoPageAsReferer) {
    json(q("/x/web-interface/view"),
         R"({"code":0,"data":{"bvid":"BV1xx411c7mD","cid":279786,"title":"Evening by the river","duration":2,"owner":{"name":"RiverCam"}}})");
    json(q("/x/player/wbi/playurl"), socialFixture(q("bilibili"), "playurl_flv.json"));
    const QString path = q("/upgcxcode/86/27/279786/279786-1-32.flv");
    cdn.route(path, [](const Request &r) {
        if (r.header("Referer") != "https://www.bilibili.com/video/BV1xx411c7mD") return Response::text(403, "Forbidden");
        Response ok;
        ok.body = flvBytes;
        ok.honorRanges = true;
        ok.header("Content-Type", "video/x-flv").header("Accept-Ranges", "bytes");
        return ok;
    });

    const Started started = pasteAndStart("https://www.bilibili.com/video/BV1xx411c7mD", 1080);
    ASSERT_TRUE(started.task);
    EXPECT_EQ(started.file, QDir(downloadDir()).filePath(q("Evening by the river.flv")));
    ASSERT_FALSE(cdn.requests().isEmpty());
    for (const Request &r : cdn.requests()) {
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.header("Referer"), "https://www.bilibili.com/video/BV1xx411c7mD");
    }
    EXPECT_EQ(readFile(started.file), flvBytes);
    EXPECT_EQ(streamTypes(started.file), (QStringList{q("video"), q("audio")}));
    EXPECT_NEAR(durationOf(started.file), 2.0, 0.1);
    EXPECT_EQ(decodeErrors(started.file), QByteArray());
    EXPECT_EQ(started.task->totalBytes, flvBytes.size());
}

// A long video offered only as four FLV files in a row (the site's answer for it, with its four
// addresses): each is fetched in order with the video page as Referer and the four are joined into
// one FLV file of their whole length; nothing of the parts is left beside it.
TEST_F(SiteSoundJoin, BilibiliVideoInSeveralFlvPartsIsSavedWhole) {
    ASSERT_EQ(flvParts.size(), 4);
    json(q("/x/web-interface/view"),
         R"({"code":0,"data":{"bvid":"BV1xx411c7mD","cid":5107,"title":"A long lecture","duration":5,"owner":{"name":"Hall"}}})");
    json(q("/x/player/wbi/playurl"), socialFixture(q("bilibili"), "playurl_parts.json"));
    for (int i = 0; i < 4; ++i) {
        cdn.route(QStringLiteral("/upgcxcode/41/07/5107/5107-%1-80.flv").arg(i + 1), [i](const Request &r) {
            if (r.header("Referer") != "https://www.bilibili.com/video/BV1xx411c7mD") return Response::text(403, "Forbidden");
            Response ok;
            ok.body = flvParts[i];
            ok.honorRanges = true;
            ok.header("Content-Type", "video/x-flv").header("Accept-Ranges", "bytes");
            return ok;
        });
    }

    const Started started = pasteAndStart("https://www.bilibili.com/video/BV1xx411c7mD", 1080);
    ASSERT_TRUE(started.task);
    EXPECT_EQ(started.file, QDir(downloadDir()).filePath(q("A long lecture.flv")));
    // Each part asked in its order.
    QStringList asked;
    for (const Request &r : cdn.requests()) {
        EXPECT_EQ(r.header("Referer"), "https://www.bilibili.com/video/BV1xx411c7mD");
        if (asked.isEmpty() || asked.back() != r.path) asked << r.path;
    }
    EXPECT_EQ(asked, (QStringList{"/upgcxcode/41/07/5107/5107-1-80.flv", "/upgcxcode/41/07/5107/5107-2-80.flv",
                                  "/upgcxcode/41/07/5107/5107-3-80.flv", "/upgcxcode/41/07/5107/5107-4-80.flv"}));
    EXPECT_EQ(streamTypes(started.file), (QStringList{q("video"), q("audio")}));
    EXPECT_NEAR(durationOf(started.file), flvPartsSeconds, 0.1);
    EXPECT_NEAR(flvPartsSeconds, 4.3, 0.5);
    EXPECT_EQ(decodeErrors(started.file), QByteArray());
    // The sizes of the parts together while they came; the joined file's at the end.
    qint64 parts = 0;
    for (const QByteArray &p : flvParts) parts += p.size();
    ASSERT_FALSE(started.sizesShown.isEmpty());
    EXPECT_EQ(started.sizesShown.back(), parts);
    EXPECT_EQ(started.task->totalBytes, QFileInfo(started.file).size());
    EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files), QStringList{q("A long lecture.flv")});
    // A task stored unfinished keeps all its parts across a restart.
    EXPECT_EQ(started.task->partUrls.size(), 4);
    EXPECT_EQ(DownloadTask::fromJson(started.task->toJson()).partUrls, started.task->partUrls);
}

// MP4 pieces, which cannot be joined here: the preview says why, and nothing is fetched or saved
// (never the first piece as if it were the video).
TEST_F(SiteSoundJoin, BilibiliPiecesThatCannotBeJoinedAreRefusedBeforeAnythingIsSaved) {
    json(q("/x/web-interface/view"),
         R"({"code":0,"data":{"bvid":"BV1xx411c7mD","cid":5107,"title":"A long lecture","duration":1437,"owner":{"name":"Hall"}}})");
    json(q("/x/player/wbi/playurl"),
         R"({"code":0,"data":{"durl":[{"order":1,"url":"https://upos-sz-mirrorcos.bilivideo.com/a/1.mp4"},{"order":2,"url":"https://upos-sz-mirrorcos.bilivideo.com/a/2.mp4"}]}})");
    cdn.routePrefix(q("/"), [](const Request &) { return Response::text(200, flvBytes, "video/mp4"); });

    fetch(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    EXPECT_FALSE(provider->videoInfo);
    EXPECT_EQ(provider->fetchError, q("This video is offered only in several parts, which cannot be saved as one file (Bilibili)"));
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
    EXPECT_TRUE(cdn.requests().isEmpty());
    EXPECT_TRUE(QDir(downloadDir()).entryList(QDir::Files).isEmpty());
}

} // namespace
