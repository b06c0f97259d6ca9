// HLS links run by the provider: the name the stream's file takes and a retry that follows a cancel
// at once, against the local server.

#include "intake_fixture.h"

#include "support/test_http_server.h"
#include "services/runs/engine_parts.h"

#include <QSet>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

class DirectRunHlsTest : public IntakeFixture {
protected:
    TestHttpServer server;

    // A fragmented MP4 stream (its playlist names an initialisation section): its file gets the
    // ".mp4" name. The engine joins the entries as they are, so small byte blocks stand for them.
    QByteArray init = "ftyp-and-moov " + patterned(2000);
    QByteArray fragments[3] = {patterned(40 * 1024), QByteArray(50 * 1024, 'f'), QByteArray(30 * 1024, 'g')};
    QByteArray stream() const { return init + fragments[0] + fragments[1] + fragments[2]; }
    int secondFragmentRate = 0; // bytes per second of the second fragment; 0: at once

    void SetUp() override {
        IntakeFixture::SetUp();
        provider->settings->autoCategorize = false;
        server.route(q("/live/media.m3u8"), [](const Request &) {
            return Response::text(200,
                                  "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\nf0.m4s\n#EXTINF:1,\nf1.m4s\n"
                                  "#EXTINF:1,\nf2.m4s\n#EXT-X-ENDLIST\n",
                                  "application/vnd.apple.mpegurl");
        });
        server.serveBytes(q("/live/init.mp4"), init);
        for (int i = 0; i < 3; ++i)
            server.route(q("/live/f%1.m4s").arg(i), [this, i](const Request &) {
                Response r = Response::text(200, fragments[i], "application/octet-stream");
                if (i == 1) r.bytesPerSecond = secondFragmentRate;
                return r;
            });
    }

    bool ended(const std::shared_ptr<DownloadTask> &task) const {
        return task->status == DownloadStatus::completed || task->status == DownloadStatus::error;
    }

    QString dl(const QString &name) const { return QDir(downloadDir()).filePath(name); }
    QStringList files() const { return QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden); }
};

} // namespace

TEST_F(DirectRunHlsTest, TheStreamsMp4NameIsNeverAFileOfTheUsersNorAnotherTasks) {
    // A file of the user's under that name.
    const QByteArray mine = "the user's own video " + patterned(5000);
    writeFile(dl(q("clip.mp4")), mine);
    auto task = plainTask(server.url(q("/live/media.m3u8")), q("clip.ts"));
    EXPECT_EQ(task->outputPath, dl(q("clip.ts")));
    ASSERT_TRUE(waitUntil([&] { return ended(task); }, 30s));
    ASSERT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(task->filePath, dl(q("clip (1).mp4")));
    EXPECT_TRUE(readFile(dl(q("clip (1).mp4"))) == stream());
    EXPECT_TRUE(readFile(dl(q("clip.mp4"))) == mine);

    // The reservation of a task that has not run yet: the older one keeps its name.
    provider->settings->maxConcurrent = 1;
    const QByteArray other = patterned(70 * 1024);
    server.serveBytes(q("/shot.mp4"), other);
    inside(*provider).setReady(false);
    auto older = plainTask(server.url(q("/shot.mp4")), q("shot.mp4"), other.size());
    auto hls = plainTask(server.url(q("/live/media.m3u8")), q("shot.ts")); // newer: runs first
    EXPECT_EQ(older->outputPath, dl(q("shot.mp4")));
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitUntil([&] { return ended(older) && ended(hls); }, 30s));
    ASSERT_EQ(hls->status, DownloadStatus::completed) << hls->errorMessage.value_or(QString()).toStdString();
    ASSERT_EQ(older->status, DownloadStatus::completed) << older->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(hls->filePath, dl(q("shot (1).mp4"))) << "the .mp4 name is the older task's reservation";
    EXPECT_EQ(older->filePath, dl(q("shot.mp4")));
    EXPECT_TRUE(readFile(dl(q("shot (1).mp4"))) == stream());
    EXPECT_TRUE(readFile(dl(q("shot.mp4"))) == other);
    EXPECT_EQ(files(), QStringList({q("clip (1).mp4"), q("clip.mp4"), q("shot (1).mp4"), q("shot.mp4")}));
}

TEST_F(DirectRunHlsTest, StreamsThatRunAtOnceUnderOneNameEndInFilesOfTheirOwn) {
    // Three streams with bytes of their own, run at the same time: two named "twin.ts" (reserved as
    // "twin.ts" and "twin (1).ts", both wanting an ".mp4" name at the end) and one "twin.mp4", whose
    // reservation is the first one's ".mp4" name.
    auto streamOf = [](int n) {
        return "init-" + QByteArray::number(n) + patterned(1000 + n) + QByteArray(20 * 1024 + n, char('a' + n)) +
               QByteArray(10 * 1024, char('x' - n));
    };
    server.routePrefix(q("/twin/"), [streamOf](const Request &r) {
        const int n = r.path.section(u'/', 2, 2).toInt();
        const QString leaf = r.path.section(u'/', 3);
        const QByteArray whole = streamOf(n);
        const qsizetype initSize = 5 + 1 + 1000 + n;
        if (leaf == q("media.m3u8"))
            return Response::text(200, "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\na.m4s\n#EXTINF:1,\nb.m4s\n#EXT-X-ENDLIST\n",
                                  "application/vnd.apple.mpegurl");
        if (leaf == q("init.mp4")) return Response::text(200, whole.left(initSize), "video/mp4");
        if (leaf == q("a.m4s")) return Response::text(200, whole.mid(initSize, 20 * 1024 + n), "video/iso.segment");
        return Response::text(200, whole.mid(initSize + 20 * 1024 + n), "video/iso.segment");
    });
    provider->settings->maxConcurrent = 3;
    inside(*provider).setReady(false);
    std::shared_ptr<DownloadTask> tasks[3] = {plainTask(server.url(q("/twin/0/media.m3u8")), q("twin.ts")),
                                              plainTask(server.url(q("/twin/1/media.m3u8")), q("twin.ts")),
                                              plainTask(server.url(q("/twin/2/media.m3u8")), q("twin.mp4"))};
    EXPECT_EQ(tasks[1]->outputPath, dl(q("twin (1).ts")));
    EXPECT_EQ(tasks[2]->outputPath, dl(q("twin.mp4")));
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitUntil([&] { return ended(tasks[0]) && ended(tasks[1]) && ended(tasks[2]); }, 30s));
    QSet<QString> paths;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(tasks[n]->status, DownloadStatus::completed) << n << tasks[n]->errorMessage.value_or(QString()).toStdString();
        const QString path = tasks[n]->filePath.value_or(QString());
        paths.insert(path);
        EXPECT_TRUE(readFile(path) == streamOf(n)) << n << " " << path.toStdString();
    }
    EXPECT_EQ(tasks[2]->filePath, dl(q("twin.mp4"))) << "its own reservation";
    EXPECT_EQ(paths.size(), 3) << "three files";
    EXPECT_EQ(files().size(), 3) << files().join(u' ').toStdString();
}

TEST_F(DirectRunHlsTest, CancelAndRetryOfAPausedStreamEndWithOneRunAndTheWholeFile) {
    // The second fragment trickles in: the run is paused in the middle of the stream, and the
    // pause holds it before the next fragment.
    secondFragmentRate = 100 * 1024;
    auto task = plainTask(server.url(q("/live/media.m3u8")), q("held.ts"));
    ASSERT_TRUE(waitUntil([&] { return !server.requestsFor(q("/live/f1.m4s")).isEmpty(); }, 20s));
    const auto seen = statusTrail(task);
    ASSERT_EQ(task->status, DownloadStatus::downloading);
    provider->pauseTask(task->id);
    provider->cancelTask(task->id);
    provider->retryTask(task->id);

    ASSERT_TRUE(waitUntil([&] { return ended(task); }, 30s));
    EXPECT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    ASSERT_EQ(task->filePath, dl(q("held.mp4")));
    EXPECT_TRUE(readFile(dl(q("held.mp4"))) == stream());
    // The cancelled run may still be winding down: once every run of the task has ended it has
    // written, moved and reported nothing.
    ASSERT_TRUE(waitUntil([&] { return EngineParts::program().hls.runsOf(task->id) == 0; }, 30s));
    EXPECT_EQ(task->status, DownloadStatus::completed);
    EXPECT_EQ(seen->count(q("DownloadStatus.completed")), 1) << "completed once, by one run: " << seen->join(u' ').toStdString();
    EXPECT_TRUE(readFile(dl(q("held.mp4"))) == stream());
    EXPECT_EQ(files(), QStringList{q("held.mp4")});
}
