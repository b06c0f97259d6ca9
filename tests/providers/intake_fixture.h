#pragma once

// A real provider for the intake and direct-run tests: preferences, history and the download folder
// in a temporary folder, the real queue runner and the real transfer engines, toasts to the log (no
// desktop notification service), and a counter of change notifications.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "core/preferences.h"
#include "desktop/notification_service.h"
#include "l10n/strings.h"
#include "platform/notifications.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/hls/hls_download_engine.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/test_http_server.h"

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zorbel::test {

inline QString q(const char *text) { return QString::fromUtf8(text); }

inline void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

inline QByteArray patterned(qsizetype n) {
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i) b[i] = char((i * 131 + 17) & 0xff);
    return b;
}

class IntakeFixture : public ::testing::Test {
protected:
    QTemporaryDir temp;
    std::unique_ptr<DownloadProvider> provider;
    int notifications = 0;

    QString downloadDir() const { return temp.filePath(q("downloads")); }

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        QDir(temp.path()).mkpath(q("downloads"));
        QDir(temp.path()).mkpath(q("docs"));
        Preferences::setInstance(std::make_shared<FilePreferences>(temp.filePath(q("prefs.ini"))));
        CookieStore::instance().clearAll();
        // No notification server on this bus: every toast is written to the log.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorbel-test-bus");
        NotificationService::setNotifier(std::make_unique<FreedesktopNotifier>());

        provider = std::make_unique<DownloadProvider>(nullptr);
        provider->settings->downloadDir = downloadDir();
        provider->history->setDocumentsFolder(temp.filePath(q("docs")));
        runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
        inside(*provider).setReady(true);
        QObject::connect(provider.get(), &DownloadProvider::changed, [this]() { ++notifications; });
    }

    void TearDown() override {
        provider.reset();
        CookieStore::instance().clearAll();
        Clock::reset();
    }

    void fetch(const QString &link, std::optional<QString> suggested = std::nullopt) {
        runSync(provider->fetchVideoInfo(link, suggested), std::chrono::seconds(60));
    }

    std::shared_ptr<DownloadTask> newestTask() const {
        return provider->queue->tasks.isEmpty() ? nullptr : provider->queue->tasks.front();
    }

    // A plain task as startDownload makes it from a preview, handed to the queue.
    std::shared_ptr<DownloadTask> plainTask(const QString &url, const QString &name, std::optional<qint64> size = std::nullopt,
                                            std::optional<QString> customName = std::nullopt,
                                            std::optional<QString> cookie = std::nullopt) {
        provider->queue->createTask({.url = url,
                                     .info = VideoInfo::forDirectDownload(name, size, url),
                                     .formatSelector = q("direct"),
                                     .qualityLabel = S::directDownload(),
                                     .isAudioOnly = false,
                                     .outputDir = downloadDir(),
                                     .type = DownloadType::http,
                                     .customName = customName,
                                     .scheduledAt = std::nullopt,
                                     .cookieHeader = cookie,
                                     .refererHeader = std::nullopt});
        auto task = newestTask();
        inside(*provider).processQueue();
        return task;
    }

    // The task's status at each change the provider tells of, repeats left out.
    std::shared_ptr<QStringList> statusTrail(const std::shared_ptr<DownloadTask> &task) {
        auto seen = std::make_shared<QStringList>();
        QObject::connect(provider.get(), &DownloadProvider::changed, [seen, task] {
            const QString now = qualifiedName(task->status);
            if (seen->isEmpty() || seen->back() != now) *seen << now;
        });
        return seen;
    }

    bool waitForStatus(const std::shared_ptr<DownloadTask> &task, DownloadStatus status,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitUntil([&]() { return task->status == status; }, limit);
    }

    // One link of a site pasted into the intake, as the URL box does.
    struct PastedLink {
        const char *link;
        QStringList formats;   // the ids of the formats offered, in order
        int pick;              // the one downloaded
        const char *title;     // the preview's title
        const char *file;      // the file name in the download folder
        const char *mediaPath; // where on the media host every request of the download goes
        const char *referer;   // the Referer each of them carries; none when null
    };

    // Pastes the link: its preview is a social one with the title and the formats; the format
    // picked is downloaded from `cdn` into the download folder under the file name, equal to
    // `media`, every request of it to the media path with the Referer and no Cookie.
    void pasteAndDownload(const PastedLink &row, test::TestHttpServer &cdn, const QByteArray &media) {
        SCOPED_TRACE(row.link);
        fetch(q(row.link));
        ASSERT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
        const VideoInfo info = *provider->videoInfo;
        EXPECT_TRUE(info.isSocialMedia);
        EXPECT_EQ(info.title, q(row.title));
        QStringList ids;
        for (const auto &f : info.formats) ids.append(f.formatId);
        ASSERT_EQ(ids, row.formats);

        cdn.clearRequests();
        runSync(provider->startDownloadWithFormat(info.formats[row.pick], q(row.link), std::nullopt));
        const auto task = newestTask();
        ASSERT_TRUE(task);
        ASSERT_TRUE(waitForStatus(task, DownloadStatus::completed)) << task->errorMessage.value_or(QString()).toStdString();
        ASSERT_TRUE(task->filePath);
        EXPECT_EQ(*task->filePath, QDir(downloadDir()).filePath(q(row.file)));
        EXPECT_EQ(readFile(*task->filePath), media);

        const auto requests = cdn.requests();
        ASSERT_FALSE(requests.isEmpty());
        for (const Request &r : requests) {
            EXPECT_EQ(r.path, q(row.mediaPath));
            if (row.referer) {
                EXPECT_EQ(r.header("Referer"), QByteArray(row.referer));
            } else {
                EXPECT_FALSE(r.hasHeader("Referer"));
            }
            EXPECT_FALSE(r.hasHeader("Cookie"));
        }
    }
};

} // namespace zorbel::test
