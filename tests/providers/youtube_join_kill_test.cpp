// A YouTube join killed halfway leaves nothing under the final name, and the next run saves under
// that name (not "clip (1).mp4" beside a truncated "clip.mp4"). The program is this test binary
// started again as a child: a real provider running a YouTube task whose video and audio streams
// (real media made by ffmpeg) come from the parent's local server. The child stops itself
// (SIGSTOP) at the first progress of its join, with the output half-written, and the parent kills
// it there with SIGKILL.

#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "core/preferences.h"
#include "l10n/strings.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/runs/youtube_join.h"
#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "media/media_fixtures.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test::media;
using namespace std::chrono_literals;
using zorbel::test::runSync;
using zorbel::test::waitUntil;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

QCoro::Task<void> nothingMore(std::shared_ptr<DownloadTask>) { co_return; }

QCoro::Task<BestStreamUrls> chosen(BestStreamUrls streams) { co_return streams; }

} // namespace

// The child: one YouTube task, the start-up's clean-up of its folder, then the task of a video and
// an audio stream run to its end. With ZORBEL_TEST_STOP set it stops itself at the first
// progress of the join.
TEST(YouTubeJoinKillChild, DISABLED_Program) {
    const QString folder = qEnvironmentVariable("ZORBEL_TEST_FOLDER");
    const bool stop = qEnvironmentVariableIsSet("ZORBEL_TEST_STOP");
    ASSERT_FALSE(folder.isEmpty());
    S::_lang = AppLang::en;
    auto prefs = std::make_shared<FilePreferences>(QDir(folder).filePath(q("prefs.ini")));
    Preferences::setInstance(prefs);
    CookieStore::instance().clearAll();
    const QString downloads = QDir(folder).filePath(q("downloads"));
    QDir(folder).mkpath(q("docs"));

    DownloadProvider provider(nullptr, DownloadProviderParts{.completion = nothingMore});
    provider.settings->downloadDir = downloads;
    provider.settings->autoRetry = false;
    provider.history->setDocumentsFolder(QDir(folder).filePath(q("docs")));
    BestStreamUrls streams;
    streams.videoUrl = qEnvironmentVariable("ZORBEL_TEST_VIDEO_URL");
    streams.audioUrl = qEnvironmentVariable("ZORBEL_TEST_AUDIO_URL");
    streams.filesize = qEnvironmentVariable("ZORBEL_TEST_VIDEO_SIZE").toLongLong();
    streams.audioFilesize = qEnvironmentVariable("ZORBEL_TEST_AUDIO_SIZE").toLongLong();
    streams.ext = q("mp4");
    streams.height = 360;
    inside(provider).setStreamChoice([&](QString, bool, QString) { return chosen(streams); });
    VideoInfo info;
    info.id = q("aBcDeFgHiJk");
    info.title = q("clip");
    info.duration = 20;
    provider.queue->createTask({.url = q("https://www.youtube.com/watch?v=aBcDeFgHiJk"), .info = info,
                                .formatSelector = q("best_1080"), .qualityLabel = q("360p"), .isAudioOnly = false,
                                .outputDir = downloads, .type = DownloadType::youtube});
    auto task = provider.queue->tasks.front();
    // What the program's start-up does, with the task in its list, with what an earlier run left.
    runSync(inside(provider).cleanupOrphanTempFiles());
    QObject::connect(&provider, &DownloadProvider::changed, &provider, [task, stop] {
        if (!stop || task->status != DownloadStatus::merging || task->progress <= 92) return;
        std::printf("JOINING %.1f\n", task->progress);
        std::fflush(stdout);
        ::raise(SIGSTOP);
    });
    task->status = DownloadStatus::downloading;
    runSync(inside(provider).executeDownload(task), 120s);
    std::printf("DONE %s\n", qPrintable(task->filePath.value_or(q("(none)"))));
    std::fflush(stdout);
}

namespace {

class YouTubeJoinKill : public ::testing::Test {
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QByteArray videoBytes, audioBytes;

    static void SetUpTestSuite() {
        media = new QTemporaryDir;
        const QString v = media->filePath(q("v.mp4")), a = media->filePath(q("a.mp4"));
        const QString fragmented = q("frag_keyframe+empty_moov+default_base_moof");
        // Twenty seconds in forty fragments each: the join reports its progress many times.
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=20:size=640x360:rate=25"), q("-c:v"), q("libx264"),
                q("-preset"), q("ultrafast"), q("-g"), q("12"), q("-pix_fmt"), q("yuv420p"), q("-movflags"), fragmented, v});
        ffmpeg({q("-f"), q("lavfi"), q("-i"), q("sine=duration=20:sample_rate=44100"), q("-c:a"), q("aac"),
                q("-frag_duration"), q("500000"), q("-movflags"), fragmented, a});
        videoBytes = readFile(v);
        audioBytes = readFile(a);
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    test::TestHttpServer server;
    QTemporaryDir folder;

    QString downloads() const { return folder.filePath(q("downloads")); }
    QString inDownloads(const char *name) const { return QDir(downloads()).filePath(q(name)); }

    void SetUp() override {
        if (!test::missingPeerPrograms({q("ffmpeg")}).isEmpty()) {
            if (test::missingPeersFail()) FAIL() << test::missingPeerText(q("ffmpeg"));
            GTEST_SKIP() << test::missingPeerText(q("ffmpeg"));
        }
        ASSERT_GT(videoBytes.size(), 100000) << "ffmpeg made no video";
        ASSERT_GT(audioBytes.size(), 10000) << "ffmpeg made no audio";
        ASSERT_TRUE(folder.isValid());
        server.serveBytes(q("/video"), videoBytes, "video/mp4");
        server.serveBytes(q("/audio"), audioBytes, "audio/mp4");
    }

    // Starts the program; returns its first line that starts with "JOINING" or "DONE" (or what it
    // printed on stderr when it gave neither) and leaves a stopped program stopped.
    QString start(QProcess &child, bool stop) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(q("ZORBEL_TEST_FOLDER"), folder.path());
        env.insert(q("ZORBEL_TEST_VIDEO_URL"), server.url(q("/video")));
        env.insert(q("ZORBEL_TEST_AUDIO_URL"), server.url(q("/audio")));
        env.insert(q("ZORBEL_TEST_VIDEO_SIZE"), QString::number(videoBytes.size()));
        env.insert(q("ZORBEL_TEST_AUDIO_SIZE"), QString::number(audioBytes.size()));
        if (stop) env.insert(q("ZORBEL_TEST_STOP"), q("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=YouTubeJoinKillChild.DISABLED_Program")});
        QByteArray out;
        // The test's server answers on this loop while the child downloads.
        waitUntil([&] {
            out += child.readAllStandardOutput();
            return out.contains("JOINING") || out.contains("DONE") || child.state() == QProcess::NotRunning;
        }, 180s);
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("JOINING") || line.startsWith("DONE")) return QString::fromUtf8(line);
        return q("no line; stdout: ") + QString::fromUtf8(out.right(2000)) + q("; stderr: ") +
               QString::fromUtf8(child.readAllStandardError().right(2000));
    }

    static QByteArray readFile(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

TEST_F(YouTubeJoinKill, AJoinKilledHalfwayLeavesNoFileUnderTheFinalNameAndTheNextRunTakesTheName) {
    const QString finalPath = inDownloads("clip.mp4");

    QProcess first;
    const QString stopped = start(first, true);
    ASSERT_TRUE(stopped.startsWith(q("JOINING"))) << stopped.toStdString();
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning; }, 30s));
    const QStringList left = QDir(downloads()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_FALSE(QFileInfo::exists(finalPath)) << "left after the kill: " << left.join(q(", ")).toStdString();
    EXPECT_GT(QFileInfo(YouTubeJoin::joiningPath(finalPath)).size(), 0)
        << "the join was writing when it was killed; left: " << left.join(q(", ")).toStdString();

    QProcess next;
    const QString done = start(next, false);
    EXPECT_EQ(done, q("DONE ") + finalPath);
    ASSERT_TRUE(waitUntil([&] { return next.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(next.exitCode(), 0) << next.readAllStandardError().right(2000).toStdString();

    // The file under the final name is the whole join, byte for byte, and nothing else is left.
    const QString expected = folder.filePath(q("expected.mp4"));
    runSync(Mp4Muxer::mux(media->filePath(q("v.mp4")), media->filePath(q("a.mp4")), expected, std::chrono::seconds(20)));
    const QByteArray whole = readFile(expected);
    ASSERT_GT(whole.size(), videoBytes.size());
    EXPECT_TRUE(readFile(finalPath) == whole) << "the joined file differs from a join of the same streams";
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden), QStringList{q("clip.mp4")});
}
