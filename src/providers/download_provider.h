#pragma once

// DownloadProvider: the one controller and model of the running program. It owns the queue, the
// torrent list, the settings and the history, and the transient state the screens show. Every change
// ends in changed(); the screens rebuild from it and call the operations below.
//
// The implementation is split by area, one source file each:
//   download_provider.cpp           construction, start-up, quit, dispose
//   download_provider_queue.cpp     the queue runner and the schedule checker
//   download_provider_runs.cpp      plain-file runs, what a run is handed and how its events reach
//                                   the task, completion, categories, file names
//   download_provider_youtube.cpp   YouTube runs
//                                   (the runs themselves are in the engine: services/runs/, DirectRun,
//                                   YouTubeRun with YouTubeJoin, GDriveResolver)
//   download_provider_tasks.cpp     task creation and task operations
//   download_provider_intake.cpp    link intake, preview, incoming arguments, clipboard
//   download_provider_gdrive.cpp    Drive links: the preview (the resolution itself: GDriveResolver)
//   download_provider_torrents.cpp  torrents in the core
//   download_provider_desktop.cpp   tray, keep-awake, mini window, browser hand-off
//   download_provider_settings.cpp  the settings operations
//
// The public part below is what the screens, the desktop services and the program call. The steps
// behind it (underscore names) are private; tests reach the few they drive on their own through
// one friend, DownloadProviderTestAccess (tests/providers/download_provider_test_access.h), which
// also sets the hooks that watch the start-up. What starts the download runs, the torrent engine
// and the completion step are handed in at construction (DownloadProviderParts): tests hand in theirs.

#include "core/clock.h"
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "l10n/strings.h"
#include "models/download_task.h"
#include "models/torrent_info.h"
#include "models/video_info.h"
#include "services/runs/download_run.h"
#include "services/runs/gdrive_resolver.h"
#include "services/speed_test_service.h"

namespace zorbel {

class ThemeNotifier;
class SettingsStore;
class HistoryStore;
class QueueManager;
class ClipboardMonitorService;
class RunStarter;
class TorrentService;
struct BrowserDownloadRequest;
struct BestStreamUrls;
enum class BrowserHandoff;

// A browser extension waiting for the user's approval.
struct PendingExtension {
    QString browser;
    QString extensionId;
};

// What the provider is handed rather than reaching for the program's own; each left empty is the
// program's.
struct DownloadProviderParts {
    // Starts each task's run; none: the engine's runs (RunStarter::engine()).
    RunStarter *runs = nullptr;
    // The torrent engine; none: TorrentService::instance().
    TorrentService *torrents = nullptr;
    // The completion step of a run that ended well; empty: the provider's own, _onDownloadComplete.
    std::function<QCoro::Task<void>(std::shared_ptr<DownloadTask>)> completion = nullptr;
};

class DownloadProvider : public QObject {
    Q_OBJECT
public:
    explicit DownloadProvider(ThemeNotifier *themeNotifier, QObject *parent = nullptr);
    DownloadProvider(ThemeNotifier *themeNotifier, DownloadProviderParts parts, QObject *parent = nullptr);
    ~DownloadProvider() override = default;

    // The change notification of the whole model.
    void notifyListeners() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
    // A task was added: the home screen scrolls its list to the top.
    void taskAdded();
    // speedTestProgress or speedTestBytes changed (kept apart from changed(): it comes often).
    void speedTestProgressChanged();

public:
    // ---- fields, in order -------------------------------------------------------------------
    ThemeNotifier *themeNotifier;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<QueueManager> queue;
    std::shared_ptr<ClipboardMonitorService> clipboardMonitor;
    bool ready = false;
    std::optional<VideoInfo> videoInfo;
    bool isFetching = false;
    bool isFetchingFile = false;
    std::optional<QString> fetchError;
    std::optional<QString> loginUrl;
    std::optional<QString> clipboardSuggestion;
    int qualityHeight = 1080;
    bool audioOnly = false;
    std::unique_ptr<ClockTimer> scheduleTimer;
    QList<std::shared_ptr<TorrentInfo>> torrents;
    std::shared_ptr<TorrentInfo> pendingTorrent;
    std::optional<int> tabRequest;
    std::optional<QString> sharedUrl;
    std::function<void()> onTaskAdded;
    std::optional<PendingExtension> pendingExtension;
    int handoffCount = 0;
    bool quickAddMiss = false;
    std::optional<QString> pendingCookie;
    std::optional<QString> pendingUrl;
    std::optional<QString> pendingFilename;
    std::shared_ptr<DownloadTask> pendingInstaller;

    // ---- start-up and shut-down (download_provider.cpp) --------------------------------------
    QCoro::Task<void> initialize();
    QCoro::Task<void> quitApp();
    void dispose();
    // Ends the program (the window's destruction); replaceable so tests can watch it.
    std::function<void()> destroyWindow;
    // Whether ending the program now would stop work: a task running, waiting in the queue or
    // scheduled (and not paused by the user), or a torrent parsing, fetching, queued or downloading.
    // What waits counts only once the provider is ready (a failed start-up never starts it).
    bool hasWorkInHand() const;
    // Holds that work for a quit the user asked to leave it paused: every task under way or
    // waiting in the queue (a retry's wait too) and every torrent fetching, queued or downloading
    // is paused, and the torrent list written, so the next start shows them paused. Scheduled
    // tasks keep their time.
    void pauseAllWork();

    // ---- queue runner (download_provider_queue.cpp) ------------------------------------------
    int effectiveMaxConcurrent() const;
    int effectiveConnections() const;
    int activeCount() const;

    // ---- task creation and operations (download_provider_tasks.cpp) --------------------------
    QCoro::Task<void> startDownload(QString url, std::optional<QString> customName = std::nullopt,
                                    std::optional<QDateTime> scheduledAt = std::nullopt);
    QCoro::Task<void> startDownloadWithFormat(VideoFormat format, QString url,
                                              std::optional<QString> customName = std::nullopt);
    bool isDuplicate(const QString &url) const;
    void pauseTask(const QString &id);
    void resumeTask(const QString &id);
    void cancelTask(const QString &id);
    void retryTask(const QString &id);
    void increasePriority(const QString &id);
    void decreasePriority(const QString &id);
    void removeTask(const QString &id, bool deleteFiles = false);
    void clearCompleted();
    QCoro::Task<bool> renameCompletedFile(QString id, QString newName);
    void pauseAll();
    void resumeAll();
    bool hasCompleted() const;
    QString totalSpeed() const;

    // ---- link intake and preview (download_provider_intake.cpp) ------------------------------
    QCoro::Task<void> fetchVideoInfo(QString link, std::optional<QString> suggestedFilename = std::nullopt);
    QCoro::Task<bool> fetchAndStart(QString url, std::optional<QString> suggestedFilename = std::nullopt);
    void clearPreview();
    void setQualityHeight(int height);
    void setAudioOnly();
    bool handleIncomingArgs(const QStringList &args);
    void handleQuickAdd(const QString &text);
    void acceptClipboardSuggestion();
    void dismissClipboardSuggestion();
    std::optional<QString> consumeSharedUrl();
    std::optional<int> consumeTabRequest();
    bool consumeQuickAddMiss();

    // ---- torrents (download_provider_torrents.cpp) -------------------------------------------
    QCoro::Task<void> addTorrentFromMagnet(QString magnet);
    QCoro::Task<void> addTorrentFromFile(QString path);
    void confirmTorrent(std::optional<QStringList> selectedFiles = std::nullopt);
    void resumeTorrentDownload(const QString &id);
    void pauseTorrent(const QString &id);
    QCoro::Task<void> removeTorrent(QString id, bool deleteFiles = false);
    QString torrentFolder(const TorrentInfo &torrent) const;
    std::optional<QString> torrentMainFile(const TorrentInfo &torrent) const;

    // ---- desktop sync and browser hand-off (download_provider_desktop.cpp) -------------------
    void approveExtension(const QString &extensionId);
    void dismissPendingExtension();
    void revokeExtension(const QString &extensionId);
    QStringList approvedExtensions() const;
    std::optional<int> browserBridgePort() const;
    void dismissInstaller();

    // ---- settings operations (download_provider_settings.cpp) --------------------------------
    void setDownloadDir(const QString &dir);
    void setMaxConcurrent(int value);
    void setConnectionsPerDownload(int value);
    void setClipboardMonitor(bool on);
    void setAutoRetry(bool on);
    void setAutoCategorize(bool on);
    void setPreventDuplicates(bool on);
    void setToastNotif(bool on);
    void setSoundNotif(bool on);
    QCoro::Task<void> setFloatingWindow(bool on);
    QCoro::Task<void> setQuickAddHotkey(bool on);
    void setMinimizeToTray(bool on);
    QCoro::Task<void> setStartWithWindows(bool on);
    QCoro::Task<void> setBrowserIntegration(bool on);
    void setProxy(const QString &address);
    void setSpeedTestUrl(const QString &url);
    void setBrowserHomepage(const QString &url);
    void setBrowserRememberLast(bool on);
    void setBrowserJavaScript(bool on);
    void setBrowserDesktopMode(bool on);
    void toggleTheme();
    void setLanguage(AppLang lang);
    void clearBrowserCookies();
    QCoro::Task<QString> runSpeedTest();
    // While a speed test runs: how far it has come (0 to 1) and the bytes counted so far; -1 and 0
    // when none runs.
    double speedTestProgress = -1;
    qint64 speedTestBytes = 0;
    bool isDark() const;
    int statsTotal() const;
    QString statsTotalSize() const;

private:
    friend class DownloadProviderTestAccess;

    // What the provider was handed (DownloadProviderParts, each resolved to the program's when empty).
    RunStarter &_runs;
    TorrentService &_torrents;
    std::function<QCoro::Task<void>(std::shared_ptr<DownloadTask>)> _completion;

    // ---- start-up and shut-down (download_provider.cpp) --------------------------------------
    // Told "initialize <n>" and "quitApp <n>" as each step of those two begins, inside that step
    // (a throw is that step's failure). Empty in the program; tests watch the order through it.
    std::function<void(const QString &)> _stepProbe;

    // ---- queue runner (download_provider_queue.cpp) ------------------------------------------
    void _processQueue();
    QCoro::Task<void> _executeDownload(std::shared_ptr<DownloadTask> task);
    // Whether the run numbered `run` no longer drives its task: the task was cancelled, or a later
    // run (a retry) has taken it over. Such a run ignores its events and its end.
    static bool _runLeft(const DownloadTask &task, quint64 run) {
        return task.status == DownloadStatus::cancelled || task.runToken != run;
    }
    quint64 _runCounter = 0; // the number of the last run started
    // Tasks whose run has not ended yet. A task is not started again while an older run of it is
    // still alive (a cancelled run inside a Drive resolution, a stream choice or a paused transfer):
    // the engines keep their state by task id, so the new run waits for the old one's end.
    QSet<const DownloadTask *> _liveRuns;
    void _startScheduleChecker();
    // One tick of the schedule checker: releases every scheduled task whose time has passed.
    void _checkSchedules();
    // The stream choice handed to every YouTube run when set (tests give the streams of their own
    // server); empty: the YouTube service's.
    std::function<QCoro::Task<BestStreamUrls>(QString, bool, QString)> _streamChoice;

    // ---- runs and completion (download_provider_runs.cpp) ------------------------------------
    QCoro::Task<void> _runDirectDownload(std::shared_ptr<DownloadTask> task);
    QCoro::Task<void> _onDownloadComplete(std::shared_ptr<DownloadTask> task);
    // What a run of the task is handed: the task's snapshot, and the services of the program (the
    // file-name claims, whether the run numbered `run` still drives the task, the stream choice).
    RunSnapshot _runSnapshot(const DownloadTask &task) const;
    RunServices _runServices(std::shared_ptr<DownloadTask> task, quint64 run);
    // Where the run numbered `run` tells its events: each is copied onto the task as it is told,
    // unless the run was left.
    RunReport _runReport(std::shared_ptr<DownloadTask> task, quint64 run);
    // One event onto the task: the speed sample and the desktop sync of a transfer's event, and the
    // change notification.
    void _applyRunEvent(DownloadTask &task, const RunEvent &event);
    // (new path, category) or nothing when the file stays where it is.
    QCoro::Task<std::optional<std::pair<QString, QString>>> _categorizeFile(QString path, QString folder);
    static QString _categoryFor(const QString &path);
    static QString _sanitize(const QString &text);
    QString _taskOutputPath(const DownloadTask &task) const;
    // The folder of a task's file: its output folder, or the download folder of the settings when
    // that is empty or relative.
    QString _taskOutputDir(const DownloadTask &task) const;
    // Sets a new task's output folder (as above) and the path of its file: the name from its title
    // or custom name, or the next free "name (1).ext", "name (2).ext" when another task of the list
    // holds that path or a file is already there.
    void _reserveOutputPath(DownloadTask &task) const;
    // The same for the tasks of a loaded history: a stored path stays the task's path; a task
    // stored without one keeps the path its name gives unless an older task holds it or a file we
    // did not start is there.
    void _reserveLoadedOutputPaths();
    // `wanted`, or the first "stem (n)ext" that no file and no task other than `self` holds.
    // A YouTube reservation has no extension: the whole name is the stem.
    QString _freeOutputPath(const QString &wanted, const DownloadTask *self, bool hasExtension) const;
    bool _pathTaken(const QString &path, const DownloadTask *self) const;
    // Paths that running tasks have taken beyond their reservation (a YouTube stream's extension, a
    // name the server gave), held until the run ends; every reservation and claim avoids them.
    QHash<QString, const DownloadTask *> _claimedPaths;
    // The stop of the speed test that runs, if one does.
    std::shared_ptr<SpeedTestService::Stop> _speedTestStop;
    // `wanted`, or the next free name, taken for the task's run until it ends. With `folderIsTaken`
    // a folder of that name counts as taken too (a file is to be moved there).
    QString _claimPath(const DownloadTask &task, const QString &wanted, bool folderIsTaken = false);
    void _releaseClaims(const DownloadTask &task);
    // Tasks of a loaded history whose run was cut short after the finished file was in place (its
    // path recorded, its part file gone) are completed, not downloaded a second time.
    void _takeInFinishedFiles();
    // Appends the speed of a progress event, in KB/s, when it is above 0; keeps the last 60.
    static void _addSpeedSample(DownloadTask &task, qint64 bytesPerSecond);

    // ---- YouTube runs (download_provider_youtube.cpp; the run itself is YouTubeRun's) ---------
    QCoro::Task<void> _runYouTubeDownload(std::shared_ptr<DownloadTask> task);

    // ---- task creation and operations (download_provider_tasks.cpp) --------------------------
    static std::optional<QString> _cleanCustomName(const std::optional<QString> &name);
    std::shared_ptr<DownloadTask> _findTask(const QString &id) const;
    void _deleteTaskFile(const DownloadTask &task);
    void _cleanupTaskFiles(const DownloadTask &task);
    QCoro::Task<void> _cleanupOrphanTempFiles();
    void _deleteTemporaries(const QString &folder, const QList<QRegularExpression> &temporaries,
                            const DownloadTask *leaving = nullptr);

    // ---- link intake and preview (download_provider_intake.cpp) ------------------------------
    void _handleIncomingUrl(const QString &link);
    QCoro::Task<void> _autoStartMagnet(QString magnet);
    void _onClipboardUrl(const QString &text);
    static std::optional<VideoFormat> _selectSocialFormat(const QList<VideoFormat> &formats, int height,
                                                          bool audioOnly);
    // The plain-file preview: true when the preview was filled, false when it failed (fetchError set).
    QCoro::Task<bool> _fetchDirect(QString link, std::optional<QString> suggestedFilename);

    // ---- Google Drive (download_provider_gdrive.cpp; the resolution is GDriveResolver's) -------
    static std::optional<QString> _extractGoogleDriveId(const QString &url);
    QCoro::Task<void> _fetchGDrive(QString fileId, std::optional<QString> cookie);
    // Nothing when the file cannot be reached; throws LoginRequiredError for a sign-in page and
    // passes transport failures and time limits on.
    static QCoro::Task<std::optional<GDriveResolver::Resolved>> _resolveGDrive(QString fileId,
                                                                              std::optional<QString> cookie);

    // ---- torrents (download_provider_torrents.cpp) -------------------------------------------
    void _startTorrentSession(std::shared_ptr<TorrentInfo> torrent);
    QCoro::Task<void> _deleteTorrentData(std::shared_ptr<TorrentInfo> torrent);
    void _resumeInterruptedTorrents();

    // ---- desktop sync and browser hand-off (download_provider_desktop.cpp) -------------------
    void _syncForegroundService();
    void _syncMiniWindow();
    QCoro::Task<BrowserHandoff> _handleBrowserDownload(BrowserDownloadRequest request);
    QCoro::Task<void> _surfaceForProgress();
    QCoro::Task<void> _surfaceForDecision(QString url);
    QCoro::Task<void> _raiseWindow(QString reason);
    void _onExtensionApprovalRequested(const QString &extensionId, const QString &browser);
};

} // namespace zorbel
