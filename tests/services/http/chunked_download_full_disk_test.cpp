// The segmented engine on a disk that fills while it downloads: a small file system of the test's
// own (support/small_disk.h), a real local server.

#include "services/http/chunked_download_engine.h"

#include "core/app_error.h"
#include "core/clock.h"
#include "l10n/strings.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::SmallDisk;
using zorbel::test::TestHttpServer;

namespace {

constexpr qint64 MiB = 1048576;

struct Outcome {
    QList<DownloadProgress> events;
    std::optional<QString> error;
};

QCoro::Task<Outcome> collect(Stream<DownloadProgress> s) {
    Outcome o;
    try {
        std::optional<DownloadProgress> e;
        for (;;) {
            e = co_await s.next();
            if (!e) break;
            o.events.append(*e);
        }
    } catch (...) {
        o.error = errorText(std::current_exception());
    }
    co_return o;
}

QByteArray pattern(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

ChunkedDownloadEngine &engine() {
    static ChunkedDownloadEngine segmented;
    return segmented;
}

} // namespace

// The disk fills part-way (another program takes the free space): the run fails with a message in
// the user's language that names the folder, and what came stays for the next run, which goes on
// from it once there is room again. Both ways of fetching: in chunks, and as one stream (a size the
// server does not state).
TEST(FullDisk, ADiskThatFillsPartWaySaysSoByFolderAndTheNextRunGoesOn) {
    test::VirtualTime time;
    SmallDisk disk(8 * MiB);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    const QByteArray data = pattern(3 * MiB);
    const struct {
        const char *what;
        bool statedSize;
    } cases[] = {{"in chunks", true}, {"as one stream", false}};
    int n = 0;
    for (const auto &c : cases) {
        TestHttpServer server;
        bool slow = true;
        server.route(QStringLiteral("/f"), [&](const Request &) {
            Response r;
            r.body = data;
            r.honorRanges = c.statedSize;
            r.omitContentLength = !c.statedSize;
            if (slow) r.bytesPerSecond = int(MiB);
            return r;
        });
        const QString folder = disk.filePath(QStringLiteral("d%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        ChunkedDownloadRequest r;
        r.url = server.url(QStringLiteral("/f"));
        r.outputPath = folder + QStringLiteral("/f.bin");
        r.taskId = QStringLiteral("task_%1").arg(n);
        r.connections = 2;
        if (c.statedSize) r.knownSize = data.size();
        for (const AppLang lang : {AppLang::en, AppLang::fr}) {
            S::_lang = lang;
            const qint64 mark = server.bodyBytesSent();
            auto running = collect(engine().download(r));
            // In chunks, once the resume file tells what came (it is written every second).
            ASSERT_TRUE(test::waitUntil([&] {
                return QFileInfo(r.outputPath + ".download").exists() && server.bodyBytesSent() > mark + 256 * 1024 &&
                       (!c.statedSize || QFileInfo(r.outputPath + ".download.meta").exists());
            })) << c.what;
            disk.fill();
            const Outcome failed = runSync(std::move(running), 30s);
            disk.release();
            ASSERT_TRUE(failed.error) << c.what;
            const QString said = S::errDiskFull(QDir::toNativeSeparators(folder));
            EXPECT_EQ(failed.error->toStdString(), said.toStdString()) << c.what;
            EXPECT_FALSE(QFile::exists(r.outputPath)) << c.what;
            if (c.statedSize) {
                EXPECT_TRUE(QFile::exists(r.outputPath + ".download")) << c.what;
                EXPECT_TRUE(QFile::exists(r.outputPath + ".download.meta")) << c.what;
            }
            server.clearRequests();
        }
        S::_lang = AppLang::en;
        slow = false;
        const Outcome again = runSync(collect(engine().download(r)), 30s);
        ASSERT_FALSE(again.error) << c.what << ": " << again.error->toStdString();
        EXPECT_EQ(test::readFile(r.outputPath), data) << c.what;
        if (c.statedSize) {
            // Gone on from what the failed runs kept: no chunk asked from its first byte again.
            bool fromStart = false;
            for (const Request &q : server.requestsFor(QStringLiteral("/f")))
                fromStart = fromStart || q.header("Range") == "bytes=0-" + QByteArray::number(data.size() / 2 - 1) ||
                            q.header("Range") == "bytes=" + QByteArray::number(data.size() / 2) + "-" + QByteArray::number(data.size() - 1);
            EXPECT_FALSE(fromStart) << c.what;
        }
    }
}
