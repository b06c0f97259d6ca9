#pragma once

// A user of their own for the start-up tests: HOME, configuration and documents inside a temporary
// folder, the preferences in a file there, no desktop notification service (toasts go to the log),
// and the process-wide services set back to how a fresh program finds them.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "core/async.h"
#include "core/clock.h"
#include "core/preferences.h"
#include "desktop/keep_awake_service.h"
#include "desktop/notification_service.h"
#include "desktop/tray_service.h"
#include "l10n/strings.h"
#include "platform/notifications.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/scripted_runs.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/torrent/torrent_service.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zorbel::test {

inline QString q(const char *text) { return QString::fromUtf8(text); }

class StartupFixture : public ::testing::Test {
protected:
    static constexpr const char *kExtensionId = "abcdefghijklmnopqrstuvwxyzabcdef";

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        home = temp.filePath(q("home"));
        QDir().mkpath(home);
        for (const char *name : kEnv) _saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", QFile::encodeName(home));
        qunsetenv("USERPROFILE");
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        // The test machine's session bus (when there is one) carries no notification server.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorbel-test-bus");

        prefs = std::make_shared<FilePreferences>(temp.filePath(q("config/Zorbel/preferences.ini")));
        Preferences::setInstance(prefs);
        resetServices();
        NotificationService::setNotifier(std::make_unique<FreedesktopNotifier>());

        // Runs are played here and never end: no transfer leaves the machine.
        runs.play = [this](const RunSnapshot &task) {
            started << task.taskId;
            return holdForever(pendingRun);
        };
        provider = std::make_unique<DownloadProvider>(&theme, DownloadProviderParts{.runs = &runs});
        provider->destroyWindow = [this] { ++destroyed; };
    }

    void TearDown() override {
        provider.reset();
        resetServices();
        Preferences::setInstance(nullptr);
        for (const auto &v : _saved) {
            if (v.set) qputenv(v.name, v.value);
            else qunsetenv(v.name);
        }
        Clock::reset();
        S::_lang = AppLang::en;
    }

    static QCoro::Task<void> holdForever(Promise<void> never) { co_await never; }

    static void resetServices() {
        CookieStore::instance().clearAll();
        BrowserBridgeService &bridge = BrowserBridgeService::instance();
        runSync(bridge.stop());
        bridge.onDownload = nullptr;
        bridge.onApprovalRequested = nullptr;
        TorrentService::instance().downloadDir.clear();
        TrayService &tray = TrayService::instance();
        tray.onPauseAll = tray.onResumeAll = tray.onOpenFolder = tray.onQuit = nullptr;
        KeepAwakeService::disable();
    }

    QString documents() const { return home + q("/Documents"); }
    QString downloads() const { return temp.filePath(q("downloads")); }
    QString historyPath() const { return documents() + q("/download_history.json"); }
    // What a crash in the middle of a resume file's save left for the stored task.
    QString orphanPath() const { return downloads() + q("/a.zip.download.meta.tmp"); }

    // A stored user: light theme, clipboard watch on, a download folder with a leftover temporary
    // file of the stored task, one cookie, one approved extension, one task ("task_7") and one queued torrent in the
    // histories.
    void seedStoredUser() {
        QDir().mkpath(downloads());
        QFile orphan(orphanPath());
        ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
        orphan.close();
        QDir().mkpath(documents());
        prefs->setBool(q("isDark"), false);
        prefs->setBool(q("clipboardMonitor"), true);
        prefs->setString(q("downloadDir"), downloads());
        prefs->setString(q("language"), q("en"));
        prefs->setString(q(CookieStore::kPrefsKey), q(R"({"example.com":"sid=1"})"));
        prefs->setString(q(BrowserBridgeService::kPrefsKey), q(R"([")") + q(kExtensionId) + q(R"("])"));
        prefs->flush();

        HistoryStore seed(documents());
        TaskList none;
        runSync(seed.load(&none, [](qint64) {}));
        auto task = std::make_shared<DownloadTask>(DownloadTask::Required{
            .id = q("task_7"),
            .url = q("https://example.com/a.zip"),
            .info = VideoInfo::forDirectDownload(q("a.zip"), 100, q("https://example.com/a.zip")),
            .formatSelector = q("direct"),
            .qualityLabel = q("Direct download"),
            .isAudioOnly = false,
            .outputDir = downloads(),
            .type = DownloadType::http,
            .status = DownloadStatus::completed,
            .priority = 5,
            .scheduledAt = std::nullopt,
            .isPlaylist = false,
            .customName = std::nullopt,
        });
        seed._saveSync({task});
        auto torrent = std::make_shared<TorrentInfo>(TorrentInfo::Required{
            .id = q("0123456789abcdef0123456789abcdef01234567"),
            .name = q("linux.iso"),
            .totalSize = 1000,
            .files = {},
            .trackers = {},
            .status = TorrentStatus::queued,
            .outputDir = downloads(),
        });
        seed.saveTorrents({torrent});
    }

    // A new queued task, as the screens create one; its history write waits the 800 ms delay.
    void addTask(const char *name) {
        provider->queue->createTask({.url = q("https://example.com/") + q(name),
                                     .info = VideoInfo::forDirectDownload(q(name), 100, q("https://example.com/") + q(name)),
                                     .formatSelector = q("direct"),
                                     .qualityLabel = q("Direct download"),
                                     .outputDir = downloads()});
    }

    QTemporaryDir temp;
    QString home;
    std::shared_ptr<FilePreferences> prefs;
    ThemeNotifier theme;
    ScriptedRuns runs; // the provider's runs: played by the fixture; without a play, the engine's
    std::unique_ptr<DownloadProvider> provider;
    int destroyed = 0;
    QStringList started; // ids of the runs started, in order
    Promise<void> pendingRun;

private:
    static constexpr std::array<const char *, 6> kEnv = {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                         "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    struct SavedEnv {
        const char *name;
        QByteArray value;
        bool set;
    };
    std::vector<SavedEnv> _saved;
};

} // namespace zorbel::test
