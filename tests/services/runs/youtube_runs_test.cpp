// The YouTube download runs against streams of a local HTTP server: one stream into the final file,
// a video and an audio part joined into one MP4, and a muxed MP4 whose audio becomes an M4A file.
// Each run is played to a task as the provider plays it (run_fixture.h). The media are made by
// ffmpeg at the start of the suite.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_error.h"
#include "media/media_fixtures.h"
#include "services/runs/run_fixture.h"
#include "services/runs/youtube_join.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::test::media;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;

namespace {

// Plays YouTube download runs against a local HTTP server and checks the files on disk, the task's
// end state and the progress seen on the way. ffmpeg makes four short clips once for the suite,
// and their bytes are what the server hands out. A case fills in the shared stream record, makes a
// task and runs it; the run asks the fixture's stream choice, which returns that record or throws
// the text set as its failure. A listener on the task notes changes as they come, so progress can
// be checked per status afterwards. The server routes and the stream record must be in place
// before the run starts.
QString q(const char *text) { return QString::fromUtf8(text); }

QCoro::Task<BestStreamUrls> failWith(QString text) {
    throw AppError(text);
    // Not reached, but it makes the function a coroutine: the error is then kept in the task and
    // thrown where the run awaits it. Without this line the throw would leave the call itself.
    co_return BestStreamUrls{};
}

// The record is taken by value, so the coroutine holds its own copy and later changes to the
// fixture's record don't reach a run already started.
QCoro::Task<BestStreamUrls> chosen(BestStreamUrls streams) { co_return streams; }

// Part files the segmented engine may leave beside a path.
QStringList withEngineFiles(const QString &path) {
    return {path, path + q(".download"), path + q(".download.meta")};
}

// One observed change of the task.
struct Seen {
    DownloadStatus status;
    double progress;
    // The size as display text, such as "100 MB", not a number of bytes.
    QString totalSize;
};

class YouTubeRuns : public test::RunFixture {
protected:
    // Lives as long as the suite, not just its setup: cases read the source clips again by path to
    // compare packets. Being a pointer, it can be deleted at the suite's end, which removes the
    // folder.
    static inline QTemporaryDir *media = nullptr;
    static inline QByteArray videoBytes, audioBytes, muxedBytes, silentBytes;

    // Makes a fragmented video-only clip (v), a fragmented audio-only clip (a), a clip with both
    // (m) and a plain one without sound (s), each two seconds long. The sizes of what is read here
    // are checked in SetUp, before each case.
    static void SetUpTestSuite() {
        media = new QTemporaryDir;
        const QString v = media->filePath(q("v.mp4")), a = media->filePath(q("a.mp4"));
        const QString m = media->filePath(q("m.mp4")), s = media->filePath(q("s.mp4"));
        const QStringList picture = {q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=2:size=96x64:rate=25")};
        const QStringList tone = {q("-f"), q("lavfi"), q("-i"), q("sine=duration=2:sample_rate=44100")};
        // A keyframe at least every 5 frames. Two seconds at 25 frames a second are 50 frames, so
        // with a fragment begun at each keyframe the video clip has ten or more fragments instead
        // of one.
        const QStringList h264 = {q("-c:v"), q("libx264"), q("-g"), q("5"), q("-pix_fmt"), q("yuv420p")};
        const QString fragmented = q("frag_keyframe+empty_moov+default_base_moof");
        ffmpeg(picture + h264 + QStringList{q("-movflags"), fragmented, v});
        // Fragments are cut by time here: 500000 microseconds is half a second, about four
        // fragments for the two seconds of tone.
        ffmpeg(tone + QStringList{q("-c:a"), q("aac"), q("-frag_duration"), q("500000"), q("-movflags"), fragmented, a});
        ffmpeg(picture + tone + h264 + QStringList{q("-c:a"), q("aac"), q("-shortest"), q("-movflags"), q("+faststart"), m});
        // The same picture with no audio track at all, for the case in which there is nothing to
        // extract.
        ffmpeg(picture + h264 + QStringList{q("-movflags"), q("+faststart"), s});
        videoBytes = readFile(v);
        audioBytes = readFile(a);
        muxedBytes = readFile(m);
        silentBytes = readFile(s);
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    test::TestHttpServer server;
    // Read when a run asks for its streams, not when the case is set up, so a case may fill or
    // replace it at any point before its run.
    BestStreamUrls streams;
    // When set, the stream choice throws an error with this text instead of returning the record.
    std::optional<QString> streamFailure;
    // Grows over all runs of a case. One that looks at a second run alone must clear it first.
    QList<Seen> seen;
    // Numbers the task ids, so two tasks in one case never share an id; a cancel is passed on by
    // id.
    int tasksMade = 0;

    QString downloads() const { return temp.filePath(q("downloads")); }
    QString inDownloads(const char *name) const { return QDir(downloads()).filePath(q(name)); }

    void SetUp() override {
        RunFixture::SetUp();
        ASSERT_GT(videoBytes.size(), 1000) << "ffmpeg made no video fixture";
        ASSERT_GT(audioBytes.size(), 1000);
        ASSERT_GT(muxedBytes.size(), 1000);
        ASSERT_GT(silentBytes.size(), 1000);
        connections = 8; // the setting's default
        // The runs are handed the stream records of the test (exact sizes, unknown sizes, streams
        // that never answer).
        chooseStreams = [this](QString, bool, QString) { return streamFailure ? failWith(*streamFailure) : chosen(streams); };
    }

    // Makes a queued task and listens to it. Listeners stay for the whole case, so a second task
    // adds a second listener writing to the same list; the cases that read the list make one task
    // only.
    std::shared_ptr<DownloadTask> addTask(bool audioOnly = false, std::optional<QString> customName = std::nullopt) {
        auto task = std::make_shared<DownloadTask>();
        task->id = q("task_%1").arg(++tasksMade);
        task->url = q("https://www.youtube.com/watch?v=aBcDeFgHiJk");
        task->info.id = q("aBcDeFgHiJk");
        task->info.title = q("Clip: one?");
        task->info.duration = 2;
        task->formatSelector = audioOnly ? q("audio_only") : q("best_1080");
        task->qualityLabel = audioOnly ? q("Audio") : q("1080p");
        task->isAudioOnly = audioOnly;
        task->outputDir = downloads();
        task->type = DownloadType::youtube;
        task->customName = customName;
        task->status = DownloadStatus::queued;
        // Reserved without an extension, which comes from the stream: "Clip: one?" becomes "Clip_
        // one_" and later "Clip_ one_.mp4". A custom name of "Song.m4a" counts as a bare name too
        // and ends as "Song.m4a.m4a".
        task->outputPath = reservedPath(downloads(), customName.value_or(task->info.title), false);
        // Only a change of status, progress or total size is noted; a new speed alone adds
        // nothing. The listener shares ownership of the task, which therefore lives as long as the
        // fixture's listeners.
        listen([this, task] {
            if (seen.isEmpty() || seen.last().status != task->status || seen.last().progress != task->progress ||
                seen.last().totalSize != task->totalSize)
                seen.append({task->status, task->progress, task->totalSize});
        });
        return task;
    }

    // Describes separate video and audio streams, which the run must join. The whole record is
    // replaced first, so nothing such as the extraction flag stays from an earlier use. The height
    // of 1080 is what turns the label into "1080p HD".
    void joinStreams(qint64 videoSize, qint64 audioSize) {
        streams = {};
        streams.videoUrl = server.url(q("/video"));
        streams.audioUrl = server.url(q("/audio"));
        streams.ext = q("mp4");
        streams.filesize = videoSize;
        streams.audioFilesize = audioSize;
        streams.height = 1080;
    }

    QList<double> progressWhile(DownloadStatus status) const {
        QList<double> out;
        for (const auto &s : seen)
            if (s.status == status) out << s.progress;
        return out;
    }
};

// The fixture padded with a trailing free box to an exact size: the muxer copies it with the last
// fragment, so the joined file still decodes.
QByteArray padded(const QByteArray &file, qint64 size) {
    // The 8 bytes are the box's own header, its length and type. A 20000-byte clip padded to
    // 1048576 bytes gets 1028568 zeros. The wanted size must be at least 8 bytes above the clip's,
    // or the count of zeros goes negative.
    return file + mp4::box("free", {QByteArray(size - file.size() - 8, '\0')});
}

} // namespace

// Downloads may fill 92 % of the bar, shared out by size: the video's 90 of 100 MB give 92 × 90 /
// 100 = 82.8, the audio adds the other 9.2, and 8 are left for the join.
TEST_F(YouTubeRuns, NinetyAndTenMegabytesSplitTheProgressAndTheJoinFillsTheRest) {
    constexpr qint64 MB = 1048576;
    server.serveBytes(q("/video"), padded(videoBytes, 90 * MB), "video/mp4");
    server.serveBytes(q("/audio"), padded(audioBytes, 10 * MB), "audio/mp4");
    joinStreams(90 * MB, 10 * MB);
    connections = 16;
    // Gives the run a cookie it could send. Without one, the check for missing Cookie headers at
    // the end would prove nothing.
    cookies.setForUrl(q("https://www.youtube.com/"), q("SID=abc"));
    auto task = addTask();

    run(task);

    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    const QString finalPath = inDownloads("Clip_ one_.mp4");
    EXPECT_EQ(task->filePath, finalPath);
    // The task began with "1080p"; the run replaces that with a label made from the height of the
    // stream it got.
    EXPECT_EQ(task->qualityLabel, q("1080p HD"));
    EXPECT_EQ(streamTypes(finalPath), (QStringList{q("video"), q("audio")}));
    // Equal packets show that the join copies the video as it is; encoding it again would change
    // them.
    EXPECT_EQ(packets(finalPath, q("v")), packets(media->filePath(q("v.mp4")), q("v")));
    for (const auto &path : withEngineFiles(finalPath + q(".video.part")) + withEngineFiles(finalPath + q(".audio.part")))
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();

    // The video fills 0 to 82.8, the audio 82.8 to 92, the join 92 to 100.
    const QList<double> downloading = progressWhile(DownloadStatus::downloading);
    // Searches for exactly this double, so the run has to report 82.8 itself at the moment the
    // video is complete. A figure that skips it, or is off by a rounding step, gives -1.
    const qsizetype videoEnd = downloading.indexOf(82.8);
    ASSERT_NE(videoEnd, -1);
    for (qsizetype i = 0; i < downloading.size(); ++i) {
        if (i < videoEnd) {
            EXPECT_LT(downloading[i], 82.8);
        } else {
            EXPECT_GE(downloading[i], 82.8);
        }
    }
    EXPECT_DOUBLE_EQ(downloading.last(), 92.0);
    const QList<double> merging = progressWhile(DownloadStatus::merging);
    // Two or more entries mean the join reports progress of its own instead of only starting at
    // 92.
    ASSERT_GE(merging.size(), 2);
    EXPECT_DOUBLE_EQ(merging.first(), 92.0);
    EXPECT_DOUBLE_EQ(merging.last(), 100.0);
    EXPECT_TRUE(std::is_sorted(merging.begin(), merging.end()));
    for (const auto &s : seen) {
        // Entries at zero are left out: the total is required only once progress has begun. It
        // must then be the sum of both streams, not the size of the one being loaded.
        if (s.status == DownloadStatus::downloading && s.progress > 0) {
            EXPECT_EQ(s.totalSize, q("100 MB"));
        }
    }

    // The stored YouTube cookie stays with YouTube's own domain: streams on another host (here
    // 127.0.0.1) get no cookie; no Referer either.
    ASSERT_FALSE(server.requestsFor(q("/video")).isEmpty());
    for (const Request &r : server.requestsFor(q("/video")) + server.requestsFor(q("/audio"))) {
        EXPECT_FALSE(r.hasHeader("Cookie"));
        EXPECT_FALSE(r.hasHeader("Referer"));
    }
}

// The connections used are the smaller of the setting and four: 16 gives 4, while 3 and 1 stay as
// they are. As no request is answered, no worker can go on to another chunk, and the number of
// requests equals the number of workers.
TEST_F(YouTubeRuns, TransfersUseAtMostFourConnections) {
    struct Case {
        qint64 setting;
        qsizetype used;
    };
    const Case cases[] = {{16, 4}, {3, 3}, {1, 1}};
    // Requests that are never answered: each worker of the transfer holds one.
    server.route(q("/hold"), [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // The server is shared by the three settings, so its count must start from zero for each.
        server.clearRequests();
        streams = {};
        streams.videoUrl = server.url(q("/hold"));
        streams.ext = q("mp4");
        // More chunks than the limit of four, so it is the limit and not a lack of work that holds
        // the count down.
        streams.filesize = 64 * 1048576; // eight chunks of 8 MiB
        connections = int(c.setting);
        auto task = addTask();
        task->status = DownloadStatus::downloading;

        auto running = play(task);
        ASSERT_TRUE(test::waitUntil([&] { return server.requestsFor(q("/hold")).size() >= c.used; }));
        // The wait above ends as soon as enough requests are in. This pause gives a worker too
        // many the time to show itself before the exact count is checked.
        test::spin(std::chrono::milliseconds(300));
        EXPECT_EQ(server.requestsFor(q("/hold")).size(), c.used);

        // Must come before waiting for the run: with its requests never answered, it would not end
        // by itself.
        cancel(*task);
        runSync(std::move(running));
        EXPECT_EQ(task->status, DownloadStatus::cancelled);
        server.dropAll();
    }
}

TEST_F(YouTubeRuns, WithoutSizesTheVideoFillsEightyFivePercent) {
    server.serveBytes(q("/video"), videoBytes, "video/mp4");
    server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
    joinStreams(0, 0);
    // The zeros just stored are still values; only an empty optional says the size is unknown. The
    // split by size is then replaced by a fixed one: video up to 85, audio from 85 to 92.
    streams.filesize.reset();
    streams.audioFilesize.reset();
    auto task = addTask();

    run(task);

    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    const QList<double> downloading = progressWhile(DownloadStatus::downloading);
    EXPECT_TRUE(downloading.contains(85.0));
    EXPECT_DOUBLE_EQ(downloading.last(), 92.0);
    EXPECT_EQ(streamTypes(*task->filePath), (QStringList{q("video"), q("audio")}));
}

// Runs the same task twice. Its reserved path is unchanged, so the second run finds the finished
// video part under the same name and loads the audio alone.
TEST_F(YouTubeRuns, ARetryAfterTheAudioFailedDownloadsOnlyTheAudio) {
    test::VirtualTime time;
    server.serveBytes(q("/video"), videoBytes, "video/mp4");
    // The route reads this by reference, so setting it to true between the runs mends the audio
    // stream without a new route.
    bool audioUp = false;
    server.route(q("/audio"), [&audioUp](const Request &) {
        Response r;
        r.body = audioBytes;
        r.honorRanges = true;
        if (!audioUp) r.dropAfter = 100; // every attempt breaks off early
        return r;
    });
    joinStreams(videoBytes.size(), audioBytes.size());
    auto task = addTask();
    const QString finalPath = inDownloads("Clip_ one_.mp4");

    run(task);
    ASSERT_EQ(task->status, DownloadStatus::error);
    EXPECT_EQ(readFile(finalPath + q(".video.part")), videoBytes) << "the finished video part is kept";
    EXPECT_FALSE(QFileInfo::exists(finalPath));

    const qsizetype videoRequests = server.requestsFor(q("/video")).size();
    // The share of the 92 % that belongs to the video, worked out from the real clip sizes. The
    // retry's first report must already stand there, as the kept part counts as loaded.
    const double split = double(videoBytes.size()) * 92.0 / double(videoBytes.size() + audioBytes.size());
    audioUp = true;
    // Drops what the first run reported, so that the first entry below belongs to the retry.
    seen.clear();
    run(task);

    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(server.requestsFor(q("/video")).size(), videoRequests);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_DOUBLE_EQ(seen.first().progress, split) << "the video range is filled at once";
    EXPECT_EQ(streamTypes(finalPath), (QStringList{q("video"), q("audio")}));
    EXPECT_FALSE(QFileInfo::exists(finalPath + q(".video.part")));
    EXPECT_FALSE(QFileInfo::exists(finalPath + q(".audio.part")));
}

// The cancel is made from inside a progress report, which places it in the middle of the join
// without any timing.
TEST_F(YouTubeRuns, ACancelWhileJoiningRemovesTheFinalFileAndBothParts) {
    server.serveBytes(q("/video"), videoBytes, "video/mp4");
    server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
    joinStreams(videoBytes.size(), audioBytes.size());
    auto task = addTask();
    const QString finalPath = inDownloads("Clip_ one_.mp4");
    bool halfWritten = false;
    listen([&] {
        // Strictly above 92, since that is the figure the join starts at, before it has reported
        // any writing.
        if (task->status == DownloadStatus::merging && task->progress > 92) {
            // Written under its temporary name: nothing is under the final name until it is whole.
            halfWritten = QFileInfo(YouTubeJoin::joiningPath(finalPath)).size() > 0 && !QFileInfo::exists(finalPath);
            cancel(*task);
        }
    });

    run(task);

    EXPECT_TRUE(halfWritten) << "the join had written part of the file when it was cancelled";
    EXPECT_FALSE(QFileInfo::exists(YouTubeJoin::joiningPath(finalPath)));
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(task->filePath.has_value());
    for (const auto &path : withEngineFiles(finalPath) + withEngineFiles(finalPath + q(".video.part")) +
                                withEngineFiles(finalPath + q(".audio.part")))
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
}

// Both parts stay whole after a failed join, so the downloads aren't lost with it. A muxer failure
// shows the general text, while a failure to write must show some other text.
TEST_F(YouTubeRuns, AFailedJoinKeepsBothPartsAndRemovesTheFinalFile) {
    struct Case {
        const char *name;
        bool brokenVideo;      // the video stream is no MP4: the muxer fails
        bool finalIsFolder;    // the output cannot be written (a folder has the join's temporary name): a failure of another kind
        const char *shown;     // the task's error text ("" : any text but "Download failed")
    };
    const Case cases[] = {
        {"muxer failure", true, false, "Download failed"},
        {"output not writable", false, true, ""},
    };
    const QByteArray notMp4(4096, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.serveBytes(q("/video"), c.brokenVideo ? notMp4 : videoBytes, "video/mp4");
        server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
        const QByteArray &video = c.brokenVideo ? notMp4 : videoBytes;
        joinStreams(video.size(), audioBytes.size());
        auto task = addTask();
        const QString finalPath = inDownloads("Clip_ one_.mp4");
        // A folder under the join's temporary name makes that name impossible to open as a file.
        // It also creates the download folder above it.
        if (c.finalIsFolder) QDir().mkpath(YouTubeJoin::joiningPath(finalPath));

        run(task);

        EXPECT_EQ(task->status, DownloadStatus::error);
        const QString shown = task->errorMessage.value_or(QString());
        if (*c.shown) {
            EXPECT_EQ(shown, q(c.shown));
        } else {
            EXPECT_TRUE(!shown.isEmpty() && shown != q("Download failed")) << shown.toStdString();
        }
        EXPECT_EQ(readFile(finalPath + q(".video.part")), video);
        EXPECT_EQ(readFile(finalPath + q(".audio.part")), audioBytes);
        EXPECT_FALSE(QFileInfo::exists(finalPath));
        if (c.finalIsFolder) {
            EXPECT_TRUE(QFileInfo(YouTubeJoin::joiningPath(finalPath)).isDir()) << "a folder is never removed";
        } else {
            EXPECT_FALSE(QFileInfo::exists(YouTubeJoin::joiningPath(finalPath)));
        }

        // Clears the kept parts. A finished video part left here would be taken up by the next
        // case, as in the retry case above.
        QDir(downloads()).removeRecursively();
    }
}

TEST_F(YouTubeRuns, ALinkPlantedAtAJoinsOrAnExtractionsTemporaryNameIsNeverWrittenThrough) {
    const QString victim = temp.filePath(q("victim.txt"));
    auto plant = [&](const QString &name) {
        QDir().mkpath(downloads());
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own");
        file.close();
        // The target is relative to the link's own folder, so the name must lie directly in the
        // download folder for it to reach the file one level up.
        ASSERT_TRUE(QFile::link(q("../victim.txt"), name));
    };

    // The join: the task fails with the refusal, naming the file.
    server.serveBytes(q("/video"), videoBytes, "video/mp4");
    server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
    joinStreams(videoBytes.size(), audioBytes.size());
    auto task = addTask();
    const QString finalPath = inDownloads("Clip_ one_.mp4");
    plant(YouTubeJoin::joiningPath(finalPath));
    run(task);
    EXPECT_EQ(task->status, DownloadStatus::error);
    EXPECT_EQ(task->errorMessage, S::errNotPlainFile(YouTubeJoin::joiningPath(finalPath)));
    EXPECT_EQ(readFile(victim), QByteArray("the user's own"));
    EXPECT_FALSE(QFileInfo::exists(finalPath));
    // Takes the link away with the folder, not the file it points to, which lies outside. The
    // second half then starts with free names.
    QDir(downloads()).removeRecursively();

    // The extraction: the audio cannot be written, so the video is kept, as when it cannot be
    // separated.
    server.serveBytes(q("/muxed"), muxedBytes, "video/mp4");
    streams = {};
    streams.videoUrl = server.url(q("/muxed"));
    streams.ext = q("m4a");
    streams.extractAudio = true;
    streams.filesize = muxedBytes.size();
    task = addTask(true);
    const QString audioPath = inDownloads("Clip_ one_.m4a");
    plant(YouTubeJoin::extractingPath(audioPath));
    run(task);
    EXPECT_EQ(task->status, DownloadStatus::completed);
    EXPECT_EQ(task->filePath, inDownloads("Clip_ one_.mp4"));
    EXPECT_EQ(readFile(inDownloads("Clip_ one_.mp4")), muxedBytes);
    EXPECT_EQ(readFile(victim), QByteArray("the user's own"));
    EXPECT_FALSE(QFileInfo::exists(audioPath));
}

// The muxed stream is loaded into a ".combined.part" file, and its audio track is then copied into
// the M4A. The task must end without a message, because one on a completed task is the notice that
// the video was kept instead.
TEST_F(YouTubeRuns, AnAudioOnlyTaskGetsTheAudioOfTheMuxedStreamAsM4a) {
    server.serveBytes(q("/muxed"), muxedBytes, "video/mp4");
    streams.videoUrl = server.url(q("/muxed"));
    streams.ext = q("m4a");
    streams.extractAudio = true;
    streams.filesize = muxedBytes.size();
    auto task = addTask(true);

    run(task);

    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    const QString finalPath = inDownloads("Clip_ one_.m4a");
    EXPECT_EQ(task->filePath, finalPath);
    EXPECT_FALSE(task->errorMessage.has_value());
    EXPECT_EQ(task->qualityLabel, q("Audio"));
    EXPECT_EQ(streamTypes(finalPath), QStringList{q("audio")});
    EXPECT_EQ(packets(finalPath, q("a")), packets(media->filePath(q("m.mp4")), q("a")));
    for (const auto &path : withEngineFiles(finalPath + q(".combined.part")))
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    // The stream fills 0 to 92 %, the extraction the rest: nothing reads 100 % before the audio
    // file is there, and the figure never goes back.
    const QList<double> downloading = progressWhile(DownloadStatus::downloading);
    ASSERT_FALSE(downloading.isEmpty());
    for (double p : downloading) EXPECT_TRUE(p >= 0.0 && p <= 92.0) << p;
    const QList<double> merging = progressWhile(DownloadStatus::merging);
    ASSERT_FALSE(merging.isEmpty());
    for (double p : merging) EXPECT_TRUE(p >= 92.0 && p <= 100.0) << p;
    EXPECT_DOUBLE_EQ(merging.last(), 100.0);
    // Checked over both statuses together, so the change from downloading to merging may not step
    // back either.
    for (qsizetype i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].progress, seen[i - 1].progress) << i;
}

// A failed extraction isn't a failed task: it ends completed, with the notice in its error text
// and the loaded stream, unchanged byte for byte, under an .mp4 name.
TEST_F(YouTubeRuns, AFailedExtractionKeepsTheVideoAsMp4WithTheNotice) {
    // A muxed stream without sound: the extractor finds no audio track.
    server.serveBytes(q("/muxed"), silentBytes, "video/mp4");
    streams.videoUrl = server.url(q("/muxed"));
    streams.ext = q("m4a");
    streams.extractAudio = true;
    streams.filesize = silentBytes.size();
    auto task = addTask(true);

    run(task);

    EXPECT_EQ(task->status, DownloadStatus::completed);
    const QString videoPath = inDownloads("Clip_ one_.mp4");
    EXPECT_EQ(task->filePath, videoPath);
    EXPECT_EQ(task->errorMessage, q("Saved as video — the audio could not be separated"));
    EXPECT_EQ(readFile(videoPath), silentBytes);
    EXPECT_FALSE(QFileInfo::exists(inDownloads("Clip_ one_.m4a")));
    EXPECT_FALSE(QFileInfo::exists(inDownloads("Clip_ one_.m4a.combined.part")));
}

TEST_F(YouTubeRuns, ACancelWhileExtractingRemovesTheAudioFileAndTheCombinedFile) {
    server.serveBytes(q("/muxed"), muxedBytes, "video/mp4");
    streams.videoUrl = server.url(q("/muxed"));
    streams.ext = q("m4a");
    streams.extractAudio = true;
    streams.filesize = muxedBytes.size();
    auto task = addTask(true);
    const QString finalPath = inDownloads("Clip_ one_.m4a");
    bool begun = false;
    listen([&] {
        // The extraction under way: it has told how far it has come.
        if (task->status == DownloadStatus::merging && task->progress > 92 && task->progress < 100) {
            begun = QFileInfo::exists(YouTubeJoin::extractingPath(finalPath)) && !QFileInfo::exists(finalPath);
            cancel(*task);
        }
    });

    run(task);

    EXPECT_TRUE(begun) << "the extraction writes under its temporary name";
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(QFileInfo::exists(finalPath));
    EXPECT_FALSE(QFileInfo::exists(YouTubeJoin::extractingPath(finalPath)));
    for (const auto &path : withEngineFiles(finalPath + q(".combined.part")))
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    // A cancel must not be taken for a failed extraction, which would keep the video under this
    // name.
    EXPECT_FALSE(QFileInfo::exists(inDownloads("Clip_ one_.mp4")));
}

// A single stream needs no join, so the run has only to settle the name and the label. The label
// follows the height, except for audio-only tasks, which read "Audio" even when the stream has a
// height of 1080.
TEST_F(YouTubeRuns, OneStreamGoesStraightIntoTheFinalFileWithItsQualityLabel) {
    struct Case {
        std::optional<int> height;
        bool audioOnly;
        std::optional<QString> customName;
        const char *ext;
        const char *label;
        const char *file;
    };
    // In the last row each slash of the extension becomes an underscore: "../../evil" turns into
    // ".._.._evil", and with the dot before it the name ends in "..._.._evil".
    const Case cases[] = {
        {480, false, std::nullopt, "mp4", "480p", "Clip_ one_.mp4"},
        {720, false, std::nullopt, "mp4", "720p HD", "Clip_ one_.mp4"},
        {1080, false, std::nullopt, "webm", "1080p HD", "Clip_ one_.webm"},
        {2160, false, std::nullopt, "mp4", "Best Quality (4K)", "Clip_ one_.mp4"},
        {std::nullopt, true, q("Song.m4a"), "m4a", "Audio", "Song.m4a.m4a"},
        {1080, true, std::nullopt, "weba", "Audio", "Clip_ one_.weba"},
        // An extension is cleaned like a name: the file stays in the download folder.
        {360, false, std::nullopt, "../../evil", "360p", "Clip_ one_..._.._evil"},
    };
    // Not a media file: a single stream is stored as it comes, and the bytes on disk must match
    // these.
    const QByteArray body(70000, 'm');
    server.serveBytes(q("/single"), body, "video/mp4");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        SCOPED_TRACE(c.label);
        streams = {};
        streams.videoUrl = server.url(q("/single"));
        streams.ext = q(c.ext);
        streams.filesize = body.size();
        streams.height = c.height;
        auto task = addTask(c.audioOnly, c.customName);

        run(task);

        EXPECT_EQ(task->status, DownloadStatus::completed);
        EXPECT_EQ(task->qualityLabel, q(c.label));
        EXPECT_EQ(task->filePath, inDownloads(c.file));
        EXPECT_EQ(readFile(inDownloads(c.file)), body);
        EXPECT_DOUBLE_EQ(task->progress, 100.0);
        QDir(downloads()).removeRecursively(); // the next case's file name is free again
    }
}

// The choice fails before any transfer, so the error's own text reaches the task, the server sees
// no request, and the download folder is either absent or empty.
TEST_F(YouTubeRuns, AStreamChoiceFailureEndsTheRunWithItsText) {
    streamFailure = q("Requested quality not available");
    auto task = addTask();

    run(task);

    EXPECT_EQ(task->status, DownloadStatus::error);
    EXPECT_EQ(task->errorMessage, q("Requested quality not available"));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QDir(downloads()).exists() && !QDir(downloads()).isEmpty());
}

TEST_F(YouTubeRuns, ACancelWhileTheStreamsAreChosenStartsNoTransfer) {
    server.serveBytes(q("/video"), videoBytes, "video/mp4");
    server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
    joinStreams(videoBytes.size(), audioBytes.size());
    // Declared before the stream choice, which refers to it, and filled in before the run calls
    // that choice.
    std::shared_ptr<DownloadTask> task;
    chooseStreams = [this, &task](QString, bool, QString) {
        // The streams returned after this are valid and served, so only the run's own look at the
        // cancelled status can keep it from loading them.
        cancel(*task);
        return chosen(streams);
    };
    task = addTask();

    run(task);

    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    // Gives a transfer begun by mistake time to reach the server; checked at once, an empty
    // request list would prove little.
    test::spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QDir(downloads()).exists() && !QDir(downloads()).isEmpty());
}

TEST(YouTubeRunHelpers, DeleteQuietlyRemovesTheFileAndTheEnginePartFiles) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.mp4.video.part"));
    for (const auto &p : withEngineFiles(path)) writeFile(p, "x");
    // Shares the start of its name with the part files, which shows that the delete goes by exact
    // names and not by a common beginning.
    const QString other = dir.filePath(QStringLiteral("clip.mp4"));
    writeFile(other, "keep");

    YouTubeJoin::deleteQuietly(path);
    // A path with no file behind it must pass without an error, because a part may not exist yet
    // when it is cleaned up.
    YouTubeJoin::deleteQuietly(dir.filePath(QStringLiteral("missing")));

    for (const auto &p : withEngineFiles(path)) EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
    EXPECT_EQ(readFile(other), QByteArray("keep"));
}
