// The direct run of a plain link, played to a task as the provider plays it (run_fixture.h),
// against a local server: the name it finishes under, and a cancel, during the transfer or while a
// Drive link is resolved.

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "services/runs/gdrive_fixture.h"
#include "services/runs/run_fixture.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Byte i is (i * 131 + 17) mod 256, so the data starts 17, 148, 23. As 131 is odd, all 256 values
// occur before the pattern repeats, and lost or shifted data shows up in a comparison unless the
// shift is a multiple of 256.
QByteArray patterned(qsizetype n) {
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i) b[i] = char((i * 131 + 17) & 0xff);
    return b;
}

class DirectRunTest : public RunFixture {
protected:
    TestHttpServer server;
    // Numbers the tasks of one test, which gives each its own id: task_1, task_2 and so on.
    int tasksMade = 0;

    QString downloadDir() const { return temp.filePath(q("downloads")); }
    QString dl(const QString &name) const { return QDir(downloadDir()).filePath(name); }

    // A plain link's task, as the intake makes it (its file reserved under its custom name or the
    // link's name, with the link's extension), and its run started.
    std::shared_ptr<DownloadTask> plainTask(const QString &url, const QString &name, std::optional<qint64> size = std::nullopt,
                                            std::optional<QString> customName = std::nullopt) {
        auto task = std::make_shared<DownloadTask>();
        task->id = q("task_%1").arg(++tasksMade);
        task->url = url;
        task->info = VideoInfo::forDirectDownload(name, size, url);
        task->formatSelector = q("direct");
        task->outputDir = downloadDir();
        task->customName = customName;
        QString file = customName.value_or(name);
        const QString ext = task->info.formats.first().ext;
        // Adds the extension only if it isn't there yet, in any letter case. "my notes" with pdf
        // becomes "my notes.pdf", while "dl.pdf" stays as it is.
        if (!ext.isEmpty() && !file.endsWith(q(".") + ext, Qt::CaseInsensitive)) file += q(".") + ext;
        task->outputPath = reservedPath(downloadDir(), file, true);
        // Comes last, because the run works from the fields filled in above, among them the
        // reserved path.
        start(task);
        return task;
    }

    bool waitForStatus(const std::shared_ptr<DownloadTask> &task, DownloadStatus status) {
        // Returns false on a timeout instead of failing by itself, so callers have to assert the
        // result.
        return waitUntil([&]() { return task->status == status; }, 30s);
    }
};

} // namespace

TEST_F(DirectRunTest, ACustomNameWinsOverTheServersName) {
    const QByteArray body = patterned(70000);
    server.route(q("/dl"), [body](const Request &) {
        Response r = Response::text(200, body, "application/pdf");
        r.honorRanges = true;
        r.header("Content-Disposition", "attachment; filename=\"server.pdf\"");
        return r;
    });
    // Three names compete: dl.pdf from the link, server.pdf from the header and the custom one.
    // The custom name must win and still receive the extension.
    auto custom = plainTask(server.url(q("/dl")), q("dl.pdf"), body.size(), q("my notes"));
    ASSERT_TRUE(waitForStatus(custom, DownloadStatus::completed)) << custom->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(custom->filePath, dl(q("my notes.pdf")));
    EXPECT_EQ(readFile(dl(q("my notes.pdf"))), body);
    EXPECT_EQ(custom->progress, 100);
    EXPECT_FALSE(custom->totalSize.isEmpty());
}

TEST_F(DirectRunTest, ACancelledTaskIsLeftAtItsNextEvent) {
    // 3 MiB at 1 MiB per second takes about three seconds over one connection, so the cancel falls
    // well inside the transfer.
    const QByteArray body = patterned(3 * 1024 * 1024);
    server.route(q("/slow.bin"), [body](const Request &) {
        Response r = Response::text(200, body, "application/octet-stream");
        r.honorRanges = true;
        r.bytesPerSecond = 1024 * 1024;
        return r;
    });
    auto task = plainTask(server.url(q("/slow.bin")), q("slow.bin"), body.size());
    ASSERT_TRUE(waitUntil([&]() { return task->progress > 0; }, 20s));
    cancel(*task);
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    // Leaves time for an event already on its way. It must not change the status again, set a file
    // path or leave a file under the final name.
    spin(600ms);
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(task->filePath);
    EXPECT_FALSE(QFileInfo::exists(dl(q("slow.bin"))));
}

TEST_F(DirectRunTest, ACancelWhileADriveLinkIsResolvedStartsNoTransfer) {
    // The resolution is still waiting when the task is cancelled.
    const test::SlowDriveFile drive(server, 50 * 1024, 800);
    auto task = plainTask(server.url(q("/download?id=abcdefghijkl&export=download")), q("drive.bin"), std::nullopt);
    // Waits for the resolution's request to arrive, so the cancel falls between that request and
    // its answer.
    ASSERT_TRUE(waitUntil([&] { return !server.requestsFor(q("/download")).isEmpty(); }));
    cancel(*task);
    // Long enough for the delayed answer to come in. A run that still followed it would send
    // another request, which the count below would show.
    spin(1500ms);
    EXPECT_EQ(server.requestsFor(q("/download")).size(), 1) << "only the resolution's request";
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(QFileInfo::exists(dl(q("drive.bin"))));
}
