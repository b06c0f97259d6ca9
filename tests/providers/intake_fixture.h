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
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/hls_download_engine.h"
#include "support/event_loop.h"
#include "support/files.h"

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
        provider->queue->engines = {&ChunkedDownloadEngine::instance(), &HlsDownloadEngine::instance()};
        provider->ready = true;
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

    bool waitForStatus(const std::shared_ptr<DownloadTask> &task, DownloadStatus status,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitUntil([&]() { return task->status == status; }, limit);
    }
};

} // namespace zorbel::test
