/*
 * Wires the queue, history, clipboard monitor, browser bridge and tray to one provider, and runs
 * its start-up and its end. The constructor only connects callbacks. initialize() loads the
 * settings, then the tasks and torrents, and opens the outside entries before it calls the queue
 * runner. The coroutines use the provider's fields after each wait, so it must outlive them.
 * quitApp() pauses, saves and stops services before it ends the program, while dispose() starts
 * its asynchronous closings without waiting for them.
 */
#include "providers/download_provider.h"

#include <QCoreApplication>
#include <QDebug>

#include "core/async.h"
#include "desktop/clipboard_monitor_service.h"
#include "desktop/keep_awake_service.h"
#include "desktop/mini_window_service.h"
#include "desktop/notification_service.h"
#include "desktop/shell_service.h"
#include "desktop/single_instance_service.h"
#include "desktop/tray_service.h"
#include "core/app_error.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/runs/run_starter.h"
#include "services/torrent/torrent_service.h"
#include "services/youtube_service.h"

namespace zorbel {

DownloadProvider::DownloadProvider(ThemeNotifier *notifier, QObject *parent)
    : DownloadProvider(notifier, DownloadProviderParts{}, parent) {}

// Runs and torrents are borrowed by reference, so what the caller hands in must outlive the
// provider. An empty completion stays empty here; the fallback is left to the code that calls it.
DownloadProvider::DownloadProvider(ThemeNotifier *notifier, DownloadProviderParts parts, QObject *parent)
    : QObject(parent), themeNotifier(notifier), settings(std::make_shared<SettingsStore>()),
      history(std::make_shared<HistoryStore>()), queue(std::make_shared<QueueManager>()),
      clipboardMonitor(std::make_shared<ClipboardMonitorService>()),
      _runs(parts.runs ? *parts.runs : RunStarter::engine()),
      _torrents(parts.torrents ? *parts.torrents : TorrentService::instance()),
      _completion(std::move(parts.completion)) {
    // The remaining fields take their initial values from the class definition. Nothing starts here.
    // Pause, resume and cancel reach the transfers through the runs' seam.
    queue->transfers = &_runs;
    // These callbacks capture a bare this. The queue is shared, so another holder must not trigger
    // them once the provider is gone.
    queue->onChanged = [this] { notifyListeners(); };
    queue->processQueue = [this] { _processQueue(); };
    queue->onSave = [this] { history->save(&queue->tasks); };
    queue->reserveOutput = [this](DownloadTask &task) { _reserveOutputPath(task); };
    // The plain callback, when set, runs before the signal.
    queue->onTaskAdded = [this] {
        if (onTaskAdded) onTaskAdded();
        Q_EMIT taskAdded();
    };
    clipboardMonitor->onUrl = [this](QString text) { _onClipboardUrl(text); };
    // The shell replaces this with the destruction of its window.
    destroyWindow = [] { QCoreApplication::exit(0); };
}

namespace {

// Step 4 of initialize is told as "initialize 4". An exception thrown by the probe passes to the
// caller, as if the step itself had thrown.
void probe(const std::function<void(const QString &)> &stepProbe, const char *operation, int step) {
    if (stepProbe) stepProbe(QString::fromLatin1(operation) + QLatin1Char(' ') + QString::number(step));
}

void logLine(const QString &line) { qDebug().noquote() << line; }

} // namespace

QCoro::Task<void> DownloadProvider::initialize() {
    // Nothing is caught here: a failing step ends the start-up and the provider never becomes ready.
    probe(_stepProbe, "initialize", 1);
    co_await settings->load();

    probe(_stepProbe, "initialize", 2);
    co_await CookieStore::instance().load();

    probe(_stepProbe, "initialize", 3);
    // Needs the settings loaded in step 1; without a notifier the theme is left alone.
    if (themeNotifier) themeNotifier->setDark(settings->isDark);

    probe(_stepProbe, "initialize", 4);
    {
        // Tasks built outside the co_await expression: GCC 12 may destroy temporaries of that
        // expression twice.
        std::shared_ptr<QueueManager> manager = queue;
        // The load writes through the address of the queue's list while this coroutine is
        // suspended; the local shared_ptr keeps that list's owner alive until it ends.
        QCoro::Task<void> loading =
            history->load(&queue->tasks, [manager](qint64 highest) { manager->updateTaskCounter(highest); });
        co_await std::move(loading);
    }
    // Both passes work on the loaded list, so they follow the load and come before anything can
    // start a task.
    _takeInFinishedFiles();
    _reserveLoadedOutputPaths();

    probe(_stepProbe, "initialize", 5);
    co_await history->loadTorrents(&torrents);

    probe(_stepProbe, "initialize", 6);
    co_await _cleanupOrphanTempFiles();

    probe(_stepProbe, "initialize", 7);
    // Lets the screens draw the loaded lists while ready is still false.
    notifyListeners();

    probe(_stepProbe, "initialize", 8);
    if (settings->clipboardMonitor) clipboardMonitor->start();

    probe(_stepProbe, "initialize", 9);
    _startScheduleChecker();

    probe(_stepProbe, "initialize", 10);
    {
        BrowserBridgeService &bridge = BrowserBridgeService::instance();
        co_await bridge.load();
        // The handlers are in place before the bridge starts, so no request finds them empty. They
        // are set even with the integration off.
        bridge.onDownload = [this](BrowserDownloadRequest request) { return _handleBrowserDownload(std::move(request)); };
        bridge.onApprovalRequested = [this](QString extensionId, QString browser) {
            _onExtensionApprovalRequested(extensionId, browser);
        };
        if (settings->browserIntegration) co_await bridge.start();
    }

    probe(_stepProbe, "initialize", 11);
    _torrents.downloadDir = settings->downloadDir;

    probe(_stepProbe, "initialize", 12);
    co_await NotificationService::initialize();

    probe(_stepProbe, "initialize", 13);
    {
        TrayService &tray = TrayService::instance();
        co_await tray.init();
        tray.onPauseAll = [this] { pauseAll(); };
        tray.onResumeAll = [this] { resumeAll(); };
        // The folder as set when the command is used, not as it was at start.
        tray.onOpenFolder = [this] { detach(ShellService::openDirectory(settings->downloadDir), QStringLiteral("open folder")); };
        tray.onQuit = [this] { detach(quitApp(), QStringLiteral("quit")); };
    }

    probe(_stepProbe, "initialize", 14);
    // Set only after all the steps that can fail above, so a throw in one of them leaves it false.
    ready = true;
    notifyListeners();

    probe(_stepProbe, "initialize", 15);
    // The runner and the interrupted torrents come last: by now the lists are loaded, the output
    // paths reserved and the torrent folder set.
    _processQueue();

    probe(_stepProbe, "initialize", 16);
    _resumeInterruptedTorrents();
}

QCoro::Task<void> DownloadProvider::quitApp() {
    probe(_stepProbe, "quitApp", 1);
    // A link a later copy hands over from here on would be lost with this one: that copy waits for
    // the end and handles it itself.
    SingleInstanceService::stopListening();
    // Comes before the flush, so that whatever pausing changes in the tasks is in the saved
    // history.
    pauseAll();

    try {
        probe(_stepProbe, "quitApp", 2);
        history->flush(&queue->tasks);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Quit: history flush failed: ") + errorText(e));
    }

    try {
        probe(_stepProbe, "quitApp", 3);
        // A failure here or in the tray removal is swallowed, because neither may keep the program
        // from ending.
        co_await BrowserBridgeService::instance().stop();
    } catch (...) {
    }

    try {
        probe(_stepProbe, "quitApp", 4);
        co_await TrayService::instance().dispose();
    } catch (...) {
    }

    probe(_stepProbe, "quitApp", 5);
    KeepAwakeService::disable();

    // The last step, since it may end the event loop that the waits above depend on.
    probe(_stepProbe, "quitApp", 6);
    // Torrents are left as they are.
    if (destroyWindow) destroyWindow();
}

void DownloadProvider::dispose() {
    KeepAwakeService::disable();
    // This function cannot wait, so the tray and mini window closings are detached and may still
    // be unfinished when it returns.
    detach(TrayService::instance().dispose(), QStringLiteral("tray removal"));
    detach(MiniWindowService::instance().close(), QStringLiteral("mini window close"));
    clipboardMonitor->stop();
    if (scheduleTimer) scheduleTimer->stop();
    // The flush has to precede the history's own dispose, or the last task states might not be
    // written.
    history->flush(&queue->tasks);
    history->dispose();
    YouTubeService::instance().dispose();
    _torrents.dispose();
}

} // namespace zorbel
