// A YouTube link from the preview to the joined file, through the provider, on a fake YouTube
// site: the intake's preview, the task, and its run with the real stream choice. The runs alone are
// tested in tests/services/runs/youtube_runs_test.cpp. The media are made by ffmpeg at the start of
// the suite.

#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/preferences.h"
#include "l10n/strings.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/cookie_store.h"
#include "media/media_fixtures.h"
#include "services/youtube_service.h"
#include "services/youtube_service_test_access.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "youtube_client/fake_youtube_site.h"
#include "youtube_client/youtube_client_settings.h"

using namespace zorbel;
using namespace zorbel::test::media;
using zorbel::test::Response;
using zorbel::test::runSync;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Given to the provider as its completion step: a coroutine that ends at once, so the tests see
// only what the download itself leaves behind.
QCoro::Task<void> nothingMore(std::shared_ptr<DownloadTask>) { co_return; }

// The media are made once and shared by the suite as bytes, while every test gets its own folder,
// preferences file and provider. Language, preferences, cookies and clock are process-wide, so
// SetUp and TearDown set or clear them around each test.
class YouTubeRuns : public ::testing::Test {
protected:
    // Held by pointer so that the folder goes away in TearDownTestSuite and not at program exit.
    // It has to outlive the tests, because one of them reads a.mp4 from it again to compare
    // packets.
    static inline QTemporaryDir *media = nullptr;
    static inline QByteArray videoBytes, audioBytes, muxedBytes, otherAudioBytes;

    static void SetUpTestSuite() {
        media = new QTemporaryDir;
        const QString v = media->filePath(q("v.mp4")), a = media->filePath(q("a.mp4"));
        const QString m = media->filePath(q("m.mp4"));
        const QStringList picture = {q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=2:size=96x64:rate=25")};
        const QStringList tone = {q("-f"), q("lavfi"), q("-i"), q("sine=duration=2:sample_rate=44100")};
        // With -g 5 at 25 frames a second there is a key frame at least every 0.2 s, so the
        // two-second video gets ten or more fragments under frag_keyframe.
        const QStringList h264 = {q("-c:v"), q("libx264"), q("-g"), q("5"), q("-pix_fmt"), q("yuv420p")};
        const QString fragmented = q("frag_keyframe+empty_moov+default_base_moof");
        ffmpeg(picture + h264 + QStringList{q("-movflags"), fragmented, v});
        // For sound the fragments are cut by time: -frag_duration counts microseconds, so 500000
        // is half a second and the two-second tone gives about four fragments.
        ffmpeg(tone + QStringList{q("-c:a"), q("aac"), q("-frag_duration"), q("500000"), q("-movflags"), fragmented, a});
        // Both inputs have to come before the codec options, since ffmpeg applies options to the
        // next file named after them. Unlike the other files this one is not fragmented:
        // +faststart puts its index in front of the media data.
        ffmpeg(picture + tone + h264 + QStringList{q("-c:a"), q("aac"), q("-shortest"), q("-movflags"), q("+faststart"), m});
        const QString o = media->filePath(q("o.mp4"));
        // A tone at 880 Hz, where a.mp4 has the filter's default of 440 Hz. The encoded packets
        // therefore differ, and a join with the wrong audio track can be told from one with the
        // right track.
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("sine=frequency=880:duration=2:sample_rate=44100"), q("-c:a"), q("aac"),
                q("-frag_duration"), q("500000"), q("-movflags"), fragmented, o});
        otherAudioBytes = readFile(o);
        videoBytes = readFile(v);
        audioBytes = readFile(a);
        muxedBytes = readFile(m);
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    // Declared before the preferences and the provider, so it is destroyed after them and the
    // folder exists as long as they do.
    QTemporaryDir temp;
    std::shared_ptr<FilePreferences> prefs;
    std::unique_ptr<DownloadProvider> provider;

    QString downloads() const { return temp.filePath(q("downloads")); }
    QString inDownloads(const char *name) const { return QDir(downloads()).filePath(q(name)); }

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // A failed ffmpeg shows up here as bytes that are too short. A fatal failure in SetUp
        // skips the test body but still runs TearDown, which copes with a provider that was not
        // made yet.
        ASSERT_GT(videoBytes.size(), 1000) << "ffmpeg made no video fixture";
        ASSERT_GT(audioBytes.size(), 1000);
        ASSERT_GT(muxedBytes.size(), 1000);
        // The tests compare labels such as "1K views" and "720p HD" word for word, so the language
        // has to be fixed.
        S::_lang = AppLang::en;
        // Installed before the provider is constructed, so that anything it looks up through
        // Preferences from then on comes from this test's own file.
        prefs = std::make_shared<FilePreferences>(temp.filePath(q("prefs.ini")));
        Preferences::setInstance(prefs);
        CookieStore::instance().clearAll();
        QDir(temp.path()).mkpath(q("docs"));

        provider = std::make_unique<DownloadProvider>(nullptr, DownloadProviderParts{.completion = nothingMore});
        provider->settings->downloadDir = downloads();
        provider->settings->autoRetry = false;
        provider->history->setDocumentsFolder(temp.filePath(q("docs")));
    }

    void TearDown() override {
        // The provider goes first, while the preferences it was built with are still installed.
        provider.reset();
        CookieStore::instance().clearAll();
        Preferences::setInstance(nullptr);
        Clock::reset();
    }

    // One run of the task through the queue runner, as the queue runner starts it.
    void run(const std::shared_ptr<DownloadTask> &task) {
        task->status = DownloadStatus::downloading;
        runSync(inside(*provider).executeDownload(task));
    }
};

} // namespace

// From the pasted link to the joined file, on a fake YouTube site: the preview lists the formats and
// the deliverable heights, and starting it at 720p downloads the video and the audio and joins them.
TEST_F(YouTubeRuns, APastedLinkOnTheFakeSiteBecomesAPreviewAndA720pDownloadJoinsBothStreams) {
    test::FakeYoutubeSite site;
    YoutubeClientSettings::setMainSiteOrigin(site.origin());
    YoutubeClientSettings::setMusicSiteOrigin(site.origin());
    YouTubeService::instance().dispose();
    // An empty function installs no stub, so the run uses the provider's own choice of streams.
    inside(*provider).setStreamChoice({});
    // Puts the bytes on the site under the path and returns their URL. With honorRanges the server
    // answers requests for a part of the file, too. Inside this test the name hides the fixture's
    // media folder.
    auto media = [&site](const char *path, const QByteArray &bytes) {
        Response r = Response::text(200, bytes, "video/mp4");
        r.honorRanges = true;
        site.paths.insert(q(path), r);
        return site.url(q(path));
    };
    // Widths and heights are only what the site claims; the pictures are really 96x64. 136 and 137
    // serve the same bytes under different paths, so the requests, and not the content of the
    // result, show which one was downloaded.
    const QList<test::FakeFormat> formats{
        {18, media("/m18", muxedBytes), R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")", 96, 360, 300000, muxedBytes.size()},
        {136, media("/v136", videoBytes), R"(video/mp4; codecs="avc1.4d401f")", 1280, 720, 2000000, videoBytes.size()},
        {137, media("/v137", videoBytes), R"(video/mp4; codecs="avc1.640028")", 1920, 1080, 4000000, videoBytes.size()},
        {140, media("/a140", audioBytes), R"(audio/mp4; codecs="mp4a.40.2")", 0, 0, 130000, audioBytes.size()},
    };
    site.embeddedPlayerResponse = test::fakeWatchPlayerResponse(q("aBcDeFgHiJk"), q("Clip: one?"), q("Someone"), 2, 1000);
    // The one entry under "*" answers whichever client context the service asks with.
    site.playerAnswers[q("*")] = test::fakePlayerAnswer(formats);
    const QString link = q("https://www.youtube.com/watch?v=aBcDeFgHiJk");

    runSync(provider->fetchVideoInfo(link));
    ASSERT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
    EXPECT_EQ(provider->videoInfo->title, q("Clip: one?"));
    EXPECT_EQ(provider->videoInfo->viewCount, q("1K views"));
    EXPECT_EQ(provider->videoInfo->formats.size(), 4);
    // 360 comes from the muxed format 18, 720 from 136 and 1080 from 137. The audio format has
    // height 0 and adds nothing.
    EXPECT_EQ(provider->videoInfo->deliverableHeights, (QList<qint64>{360, 720, 1080}));

    inside(*provider).setQualityHeightField(720);
    inside(*provider).setAudioOnlyField(false);
    runSync(provider->startDownload(link));
    ASSERT_EQ(provider->queue->tasks.size(), 1);
    auto task = provider->queue->tasks.front();
    // A task that startDownload has already brought to its end is left alone; any other is run
    // here.
    if (task->status != DownloadStatus::completed && task->status != DownloadStatus::error) {
        task->status = DownloadStatus::downloading;
        run(task);
    }

    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(task->qualityLabel, q("720p HD"));
    // The colon and the question mark of "Clip: one?" each become an underscore in the file name.
    const QString finalPath = inDownloads("Clip_ one_.mp4");
    EXPECT_EQ(task->filePath, finalPath);
    EXPECT_EQ(streamTypes(finalPath), (QStringList{q("video"), q("audio")}));
    EXPECT_FALSE(site.server.requestsFor(q("/v136")).isEmpty());
    EXPECT_FALSE(site.server.requestsFor(q("/a140")).isEmpty());
    EXPECT_EQ(site.count(q("/v137"), "GET"), 1) << "only the preview's probe of the tallest MP4 video";

    // The fake site ends with this test, so the process-wide service and origins must not keep
    // pointing at it. The origins go to a loopback port where normally nothing listens, and a
    // later request without a site of its own fails at once.
    YouTubeService::instance().dispose();
    YoutubeClientSettings::setMainSiteOrigin(q("http://127.0.0.1:1"));
    YoutubeClientSettings::setMusicSiteOrigin(q("http://127.0.0.1:1"));
}

// YouTube as it answers today, on the fake site: the ANDROID context gives a URL for the muxed 360p
// stream only, the IOS context the adaptive streams (above 1080p only WebM) and three tracks of the
// AAC audio, the described one first and at the highest bit rate. The first preview offers the
// heights a download delivers and names the tracks; 1080p and 2160p both join the MP4 1080p video
// with the original track, and a task started at 2160p shows the 1080p it got.
TEST_F(YouTubeRuns, TodaysAnswersOfferTheDeliverableHeightsAndJoinTheOriginalTrack) {
    test::FakeYoutubeSite site;
    YoutubeClientSettings::setMainSiteOrigin(site.origin());
    YoutubeClientSettings::setMusicSiteOrigin(site.origin());
    inside(YouTubeService::instance()).resetForTests();
    inside(*provider).setStreamChoice({});
    // Called serve and not media, because this test still needs the fixture's media folder for the
    // packet comparison.
    auto serve = [&site](const char *path, const QByteArray &bytes) {
        Response r = Response::text(200, bytes, "video/mp4");
        r.honorRanges = true;
        site.paths.insert(q(path), r);
        return site.url(q(path));
    };
    // Filler and not a real WebM file: a run that picked one of these formats could not end in the
    // joined file expected below.
    const QByteArray webm(4096, 'w');
    const char *avc = R"(video/mp4; codecs="avc1.640028")", *vp9 = R"(video/webm; codecs="vp9")", *aac = R"(audio/mp4; codecs="mp4a.40.2")";
    const test::FakeFormat muxed{18, serve("/m18", muxedBytes), R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")", 96, 360, 300000, muxedBytes.size()};
    // The three audio tracks share the number 140, so only name, id and the default flag tell them
    // apart. Taking the first one, or the highest bit rate (130500 against 130000), would give the
    // described track. Each has its own path, so a wrong choice shows in the request counts.
    const QList<test::FakeFormat> ios{
        muxed,
        {313, serve("/v313", webm), vp9, 3840, 2160, 16000000, webm.size()},
        {271, serve("/v271", webm), vp9, 2560, 1440, 9000000, webm.size()},
        {137, serve("/v137", videoBytes), avc, 1920, 1080, 4000000, videoBytes.size()},
        {248, serve("/v248", webm), vp9, 1920, 1080, 3000000, webm.size()},
        {136, serve("/v136", videoBytes), R"(video/mp4; codecs="avc1.4d401f")", 1280, 720, 2000000, videoBytes.size()},
        {140, serve("/a140d", otherAudioBytes), aac, 0, 0, 130500, otherAudioBytes.size(), q("English descriptive"), q("en.2"), false},
        {140, serve("/a140o", audioBytes), aac, 0, 0, 130000, audioBytes.size(), q("English (original)"), q("en.4"), true},
        {140, serve("/a140g", otherAudioBytes), aac, 0, 0, 130000, otherAudioBytes.size(), q("German"), q("de.3"), false},
    };
    // 137 and 140 are listed without a URL, so this answer alone could deliver only the 360p
    // stream; the rest has to come from the IOS answer.
    const QList<test::FakeFormat> android{
        muxed,
        {137, {}, avc, 1920, 1080, 4000000, videoBytes.size(), {}, {}, false, true},
        {140, {}, aac, 0, 0, 130000, audioBytes.size(), q("English (original)"), q("en.4"), true, true},
    };
    site.embeddedPlayerResponse = test::fakeWatchPlayerResponse(q("aBcDeFgHiJk"), q("Clip: one?"), q("Someone"), 2, 1000);
    // Contexts other than the two named below are refused, so the formats can come only from those
    // two.
    site.playerAnswers[q("*")] = R"({"playabilityStatus": {"status": "UNPLAYABLE", "reason": "not for this client"}})";
    site.playerAnswers[q("ANDROID")] = test::fakePlayerAnswer(android);
    site.playerAnswers[q("IOS")] = test::fakePlayerAnswer(ios);
    const QString link = q("https://www.youtube.com/watch?v=aBcDeFgHiJk");

    struct Case {
        int chosen;
        const char *labelAtStart;
    };
    // Both cases run on the same provider and site. The finished task of the first stays in the
    // queue, and the request counts keep growing into the second.
    for (const Case c : {Case{1080, "1080p HD"}, Case{2160, "Best Quality (4K)"}}) {
        runSync(provider->fetchVideoInfo(link));
        ASSERT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
        EXPECT_EQ(provider->videoInfo->deliverableHeights, (QList<qint64>{360, 720, 1080})) << c.chosen;
        QStringList audioRows;
        for (const VideoFormat &f : provider->videoInfo->formats)
            if (f.isAudioOnly()) audioRows << f.qualityLabel();
        // The rate is the bit rate divided by 1024 and rounded: 130000 gives 126.95 and 130500
        // gives 127.4, so all three rows read 127.
        EXPECT_EQ(audioRows, (QStringList{q("Audio 127kbps · English descriptive"), q("Audio 127kbps · English (original)"),
                                          q("Audio 127kbps · German")}));

        // Taken after the preview, so that the preview's own requests are not credited to the
        // download.
        const int before = site.count(q("/v137"), "GET");
        inside(*provider).setQualityHeightField(c.chosen);
        inside(*provider).setAudioOnlyField(false);
        runSync(provider->startDownload(link));
        std::shared_ptr<DownloadTask> task;
        // Skips the completed task of the earlier case, which leaves the one just started.
        for (const auto &t : provider->queue->tasks)
            if (t->status != DownloadStatus::completed) task = t;
        ASSERT_TRUE(task) << c.chosen;
        EXPECT_EQ(task->qualityLabel, q(c.labelAtStart));
        ASSERT_EQ(task->status, DownloadStatus::queued);
        task->status = DownloadStatus::downloading;
        run(task);

        ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
        // The label is rewritten by the run: the task started as "Best Quality (4K)" ends as
        // "1080p HD", since 2160p exists only as WebM.
        EXPECT_EQ(task->qualityLabel, q("1080p HD")) << "the height delivered, chosen " << c.chosen;
        // The path is read from the task and not spelled out, because both cases save a video of
        // the same title into the same folder.
        const QString path = task->filePath.value_or(QString());
        EXPECT_EQ(streamTypes(path), (QStringList{q("video"), q("audio")})) << c.chosen;
        EXPECT_EQ(packets(path, q("a")), packets(media->filePath(q("a.mp4")), q("a"))) << "the original track";
        // One further GET could be just a probe, so at least two are asked for: with 1 before the
        // run, the count has to reach 3.
        EXPECT_GT(site.count(q("/v137"), "GET"), before + 1) << "the 1080p MP4 video past its probe";
        // The counts run from the start of the test, so zero also covers the previews: these
        // streams were not even probed with a GET.
        for (const char *untouched : {"/a140d", "/a140g", "/v136", "/v313", "/v271"})
            EXPECT_EQ(site.count(q(untouched), "GET"), 0) << untouched;
    }

    YouTubeService::instance().dispose();
    YoutubeClientSettings::setMainSiteOrigin(q("http://127.0.0.1:1"));
    YoutubeClientSettings::setMusicSiteOrigin(q("http://127.0.0.1:1"));
}
