// The download runs through their own interface, with no provider: a snapshot and the services in,
// the stream of events out, against a local server (and, for the join, media made by ffmpeg).

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/clock.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/hls/hls_download_engine.h"
#include "media/media_fixtures.h"
#include "services/runs/direct_run.h"
#include "services/runs/gdrive_fixture.h"
#include "services/runs/youtube_run.h"
#include "services/youtube_service.h"
#include "services/runs/engine_parts.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test::media;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Byte i is (i * 131 + 17) modulo 256: 17, 148, 23 and so on. Because 131 is odd, the values
// repeat only after 256 bytes, so a piece of a download written at a wrong offset shows up in the
// comparison unless it is off by a multiple of 256.
QByteArray patterned(qsizetype n) {
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i) b[i] = char((i * 131 + 17) & 0xff);
    return b;
}

// Everything a run's stream carried, up to its end.
struct Played {
    QList<RunEvent> events;
    std::exception_ptr failure;
};

// Takes the stream by value, so the coroutine keeps it alive until it ends. An exception from the
// stream is stored beside the events that came before it, which lets a case check both; without
// the catch it would leave through `runSync` and the events would be lost.
QCoro::Task<Played> play(Stream<RunEvent> stream) {
    Played played;
    try {
        while (std::optional<RunEvent> event = co_await stream.next()) played.events << *event;
    } catch (...) {
        played.failure = std::current_exception();
    }
    co_return played;
}

// The failure of a stream choice as a task. Since this is a coroutine, the error reaches whoever
// awaits the task, not the caller that creates it. The `co_return` is never reached, but it is
// what makes the function a coroutine.
QCoro::Task<BestStreamUrls> refuse(QString text) {
    throw AppError(text);
    co_return BestStreamUrls{};
}

// Each case fills a snapshot, starts a run with `parts` and `services()`, collects its stream with
// `play` and compares the events with the files on disk and the requests the server saw. Members
// are built in the order they are declared: `youtube` needs `cookies`, and `parts` needs both of
// them and `direct`, so these must stay above it.
class DownloadRuns : public ::testing::Test {
protected:
    QTemporaryDir temp;
    test::TestHttpServer server;
    // The names a run asked the claims for, in order.
    std::shared_ptr<QStringList> claimed = std::make_shared<QStringList>();
    // Kept apart from `claimed`, so that a case can tell which of the two claims a run used.
    std::shared_ptr<QStringList> claimedFinished = std::make_shared<QStringList>();
    // What the `left` service answers at each call. A case sets it to true in the middle of a run
    // to leave that run.
    std::shared_ptr<bool> left = std::make_shared<bool>(false);
    // The parts the runs drive: the program's engines, pointed at the local server by the URLs, and
    // a cookie store and YouTube service of the test's own (in memory, empty at each case).
    CookieStore cookies;
    YouTubeService youtube{cookies};
    DirectDownloadService direct{EngineParts::program().segmented, EngineParts::program().hls};
    // Designated initialisers have to follow the order in which the struct declares its fields.
    EngineParts parts{.direct = direct,
                      .segmented = EngineParts::program().segmented,
                      .hls = EngineParts::program().hls,
                      .cookies = cookies,
                      .youtube = youtube};

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // The language is a static value, so it is set before each case instead of being taken as
        // another test left it.
        S::_lang = AppLang::en;
    }
    void TearDown() override {
        Clock::reset();
    }

    QString inTemp(const char *name) const { return QDir(temp.path()).filePath(q(name)); }

    // Claims that give every name asked for, except a finished file's, which goes to `finishedAt`
    // when that is set.
    RunServices services(std::optional<QString> finishedAt = std::nullopt) {
        RunServices s;
        // The lambda copies the shared pointer, not the flag, so a change made after the run has
        // started is still seen.
        s.left = [left = left] { return *left; };
        s.claimPath = [claimed = claimed](const QString &wanted) {
            claimed->append(wanted);
            return wanted;
        };
        s.claimFinishedPath = [claimedFinished = claimedFinished, finishedAt](const QString &wanted) {
            // Logs the name asked for, not the one given back: with `finishedAt` set the two
            // differ, and a case can check both.
            claimedFinished->append(wanted);
            return finishedAt.value_or(wanted);
        };
        return s;
    }
};

QList<RunEvent::Kind> kinds(const QList<RunEvent> &events) {
    QList<RunEvent::Kind> out;
    for (const auto &e : events) out << e.kind;
    return out;
}

} // namespace

// Three names compete here: dl.pdf in the snapshot, server.pdf in the response header and
// given.pdf from the claim. All differ, so the checks show that the header's name is asked for and
// the claim's answer is used.
TEST_F(DownloadRuns, ADirectRunPutsTheFileWhereItsClaimSaysAndEndsWithThatFile) {
    const QByteArray body = patterned(70000);
    server.route(q("/dl"), [body](const Request &) {
        Response r = Response::text(200, body, "application/pdf");
        // Lets the server answer requests for parts of the body, which a run with two connections
        // can make.
        r.honorRanges = true;
        r.header("Content-Disposition", "attachment; filename=\"server.pdf\"");
        return r;
    });
    RunSnapshot snapshot;
    snapshot.taskId = q("task_run_1");
    snapshot.url = server.url(q("/dl"));
    snapshot.outputPath = inTemp("dl.pdf");
    snapshot.knownSize = body.size();
    snapshot.connections = 2;

    const Played played = runSync(play(DirectRun::start(parts, snapshot, services(inTemp("given.pdf")))));

    ASSERT_FALSE(played.failure);
    // At least one transfer and the closing event; the checks below take the last event apart from
    // the rest.
    ASSERT_GE(played.events.size(), 2);
    EXPECT_EQ(*claimedFinished, QStringList{inTemp("server.pdf")}) << "the server's name, claimed before it is taken";
    const RunEvent &last = played.events.last();
    ASSERT_EQ(last.kind, RunEvent::Kind::finished);
    EXPECT_TRUE(last.outcome.setsFile);
    EXPECT_EQ(last.outcome.filePath, inTemp("given.pdf"));
    EXPECT_EQ(readFile(inTemp("given.pdf")), body);
    EXPECT_FALSE(QFileInfo::exists(inTemp("server.pdf")));
    const QList<RunEvent> transfers = played.events.mid(0, played.events.size() - 1);
    for (const RunEvent &e : transfers) {
        EXPECT_EQ(e.kind, RunEvent::Kind::transfer);
        EXPECT_TRUE(e.withChunks) << "a direct run's chunks are the task's";
    }

    // The events copied onto a task as the provider copies them.
    DownloadTask task;
    for (const RunEvent &e : played.events) runs::apply(task, e);
    EXPECT_DOUBLE_EQ(task.progress, 100.0);
    EXPECT_EQ(task.filePath, inTemp("given.pdf"));
    EXPECT_FALSE(task.totalSize.isEmpty());
}

TEST_F(DownloadRuns, ARunLeftWhileItsDriveLinkIsResolvedEndsWithoutAnOutcomeOrATransfer) {
    // The resolution is still waiting when the run is left.
    const test::SlowDriveFile drive(server, 50 * 1024, 800);
    RunSnapshot snapshot;
    snapshot.taskId = q("task_run_2");
    snapshot.url = server.url(q("/download?id=abcdefghijkl&export=download"));
    snapshot.outputPath = inTemp("drive.bin");

    // The run is started but not waited for, so that the case can act while it is under way.
    auto playing = play(DirectRun::start(parts, snapshot, services()));
    // Leaving before the request has arrived would not test a resolution in progress. The server
    // holds its headers back for 800 ms, which leaves time to set the flag.
    ASSERT_TRUE(test::waitUntil([&] { return !server.requestsFor(q("/download")).isEmpty(); }));
    *left = true;
    const Played played = runSync(std::move(playing));

    EXPECT_FALSE(played.failure);
    EXPECT_TRUE(played.events.isEmpty());
    // Keeps the event loop turning after the stream has ended, so that a transfer started late
    // would still show in the request count.
    test::spin(300ms);
    EXPECT_EQ(server.requestsFor(q("/download")).size(), 1) << "only the resolution's request";
    EXPECT_FALSE(QFileInfo::exists(inTemp("drive.bin")));
}

TEST_F(DownloadRuns, AYouTubeRunOfTwoStreamsTellsItsQualityBothPartsTheJoinAndTheJoinedFile) {
    const QString fragmented = q("frag_keyframe+empty_moov+default_base_moof");
    // At 25 frames a second and at most 5 frames between keyframes, two seconds of video give at
    // least ten fragments, since `frag_keyframe` starts one at each keyframe.
    ffmpeg({q("-f"), q("lavfi"), q("-i"), q("testsrc=duration=2:size=96x64:rate=25"), q("-c:v"), q("libx264"), q("-g"), q("5"),
            q("-pix_fmt"), q("yuv420p"), q("-movflags"), fragmented, inTemp("v.mp4")});
    // `-frag_duration` counts in microseconds, so 500000 asks for fragments of half a second.
    ffmpeg({q("-f"), q("lavfi"), q("-i"), q("sine=duration=2:sample_rate=44100"), q("-c:a"), q("aac"), q("-frag_duration"),
            q("500000"), q("-movflags"), fragmented, inTemp("a.mp4")});
    const QByteArray video = readFile(inTemp("v.mp4")), audio = readFile(inTemp("a.mp4"));
    ASSERT_GT(video.size(), 1000) << "ffmpeg made no video fixture";
    ASSERT_GT(audio.size(), 1000);
    server.serveBytes(q("/video"), video, "video/mp4");
    server.serveBytes(q("/audio"), audio, "audio/mp4");

    RunSnapshot snapshot;
    snapshot.taskId = q("task_run_3");
    snapshot.url = q("https://www.youtube.com/watch?v=aBcDeFgHiJk");
    snapshot.type = DownloadType::youtube;
    // No extension here: the run adds the one in `streams.ext`, which makes out/Clip.mp4. The case
    // does not create the folder itself.
    snapshot.outputPath = inTemp("out/Clip");
    snapshot.connections = 16;
    snapshot.duration = 2;
    BestStreamUrls streams;
    streams.videoUrl = server.url(q("/video"));
    streams.audioUrl = server.url(q("/audio"));
    streams.ext = q("mp4");
    streams.filesize = video.size();
    streams.audioFilesize = audio.size();
    streams.height = 1080;

    // The streams are handed over ready, so the services need no `chooseStreams`.
    const Played played = runSync(play(YouTubeRun::startWithStreams(parts, snapshot, streams, services())));

    ASSERT_FALSE(played.failure);
    const QString finalPath = inTemp("out/Clip.mp4");
    EXPECT_EQ(*claimed, QStringList{finalPath}) << "the reserved path with the stream's extension";
    const QList<RunEvent::Kind> seen = kinds(played.events);
    // The least a joined run can send: quality, one transfer, merging and finished.
    ASSERT_GE(seen.size(), 4);
    EXPECT_EQ(seen.first(), RunEvent::Kind::quality);
    EXPECT_EQ(played.events.first().qualityLabel, q("1080p HD"));
    EXPECT_EQ(seen.last(), RunEvent::Kind::finished);
    EXPECT_EQ(seen.count(RunEvent::Kind::merging), 1);
    const qsizetype merging = seen.indexOf(RunEvent::Kind::merging);
    // The video's share of the 92 percent that both downloads fill. With 30000 bytes of video and
    // 10000 of audio it would be 69. It serves only the failure message below.
    const double split = double(video.size()) * 92.0 / double(video.size() + audio.size());
    double before = 0;
    for (qsizetype i = 1; i < merging; ++i) {
        const RunEvent &e = played.events[i];
        ASSERT_EQ(e.kind, RunEvent::Kind::transfer) << i;
        EXPECT_FALSE(e.withChunks);
        // The percentage must not fall when the audio follows the video, as it would if the second
        // part counted from 0 again.
        EXPECT_GE(e.transfer.percent, before);
        EXPECT_LE(e.transfer.percent, 92.0);
        before = e.transfer.percent;
    }
    EXPECT_DOUBLE_EQ(before, 92.0) << "the video fills 0 to " << split << ", the audio the rest to 92";
    for (qsizetype i = merging + 1; i < seen.size() - 1; ++i) {
        EXPECT_EQ(seen[i], RunEvent::Kind::progress);
        EXPECT_TRUE(played.events[i].progress >= 92.0 && played.events[i].progress <= 100.0);
    }
    EXPECT_EQ(played.events.last().outcome.filePath, finalPath);
    EXPECT_EQ(streamTypes(finalPath), (QStringList{q("video"), q("audio")}));
    for (const char *part : {".video.part", ".audio.part"}) EXPECT_FALSE(QFileInfo::exists(finalPath + q(part))) << part;

    DownloadTask task;
    for (const RunEvent &e : played.events) runs::apply(task, e);
    // Applying the finished event sets the path but leaves the status at merging; completing the
    // task is not part of `apply`.
    EXPECT_EQ(task.status, DownloadStatus::merging);
    EXPECT_EQ(task.qualityLabel, q("1080p HD"));
    EXPECT_EQ(task.filePath, finalPath);
    EXPECT_TRUE(task.speed.isEmpty());
}

TEST_F(DownloadRuns, TheStreamChoiceIsAskedForTheSnapshotsFormatAndItsFailureEndsTheRun) {
    RunSnapshot snapshot;
    snapshot.taskId = q("task_run_4");
    snapshot.type = DownloadType::youtube;
    snapshot.outputPath = inTemp("Clip");
    snapshot.formatSelector = q("audio_only");
    snapshot.audioOnly = true;
    snapshot.videoId = q("aBcDeFgHiJk");
    auto asked = std::make_shared<QStringList>();
    RunServices handed = services();
    // Writes the three arguments into one string, so a single comparison checks them all, then
    // fails the choice.
    handed.chooseStreams = [asked](QString selector, bool audioOnly, QString videoId) {
        asked->append(selector + (audioOnly ? q(" audio ") : q(" video ")) + videoId);
        return refuse(q("Requested quality not available"));
    };

    const Played played = runSync(play(YouTubeRun::start(parts, snapshot, handed)));

    EXPECT_EQ(*asked, QStringList{q("audio_only audio aBcDeFgHiJk")});
    // The choice comes before anything else: when it fails there is no quality event, no claimed
    // name and no request to the server.
    EXPECT_TRUE(played.events.isEmpty());
    ASSERT_TRUE(played.failure);
    EXPECT_EQ(errorText(played.failure), q("Requested quality not available"));
    EXPECT_TRUE(claimed->isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}
