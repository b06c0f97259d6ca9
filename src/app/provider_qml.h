#pragma once

// The one DownloadProvider as QML sees it (the singleton Provider of the module Zorbel). Every
// property shares one change signal, raised on each notification of the provider together with the
// revision counter, so a binding re-evaluates exactly when the provider notifies. The task and
// torrent lists are list models that follow the provider by row inserts, removals and data changes.
// Operations are invokables; those that answer later take the calling item as a guard and a
// function that receives the answer only while that item is alive.

#include <QJSValue>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "app/task_list_model.h"
#include "app/torrent_list_model.h"

namespace zorbel {

class DownloadProvider;

class ProviderQml : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(zorbel::TaskListModel *tasks READ tasks CONSTANT)
    Q_PROPERTY(zorbel::TorrentListModel *torrents READ torrents CONSTANT)
    Q_PROPERTY(QVariant videoInfo READ videoInfo NOTIFY changed)
    Q_PROPERTY(bool isFetching READ isFetching NOTIFY changed)
    Q_PROPERTY(bool isFetchingFile READ isFetchingFile NOTIFY changed)
    Q_PROPERTY(QVariant fetchError READ fetchError NOTIFY changed)
    Q_PROPERTY(QVariant loginUrl READ loginUrl NOTIFY changed)
    Q_PROPERTY(QVariant clipboardSuggestion READ clipboardSuggestion NOTIFY changed)
    Q_PROPERTY(int qualityHeight READ qualityHeight NOTIFY changed)
    Q_PROPERTY(bool audioOnly READ audioOnly NOTIFY changed)
    Q_PROPERTY(QVariant pendingTorrent READ pendingTorrent NOTIFY changed)
    // The one-shot values, as they stand; the screens take them with the consume calls.
    Q_PROPERTY(QVariant tabRequest READ tabRequest NOTIFY changed)
    Q_PROPERTY(QVariant sharedUrl READ sharedUrl NOTIFY changed)
    Q_PROPERTY(bool quickAddMiss READ quickAddMiss NOTIFY changed)
    // {browser, id}, or undefined.
    Q_PROPERTY(QVariant pendingExtension READ pendingExtension NOTIFY changed)
    Q_PROPERTY(int handoffCount READ handoffCount NOTIFY changed)
    // The task offered to run (with "filePath"), or undefined.
    Q_PROPERTY(QVariant pendingInstaller READ pendingInstaller NOTIFY changed)
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
    Q_PROPERTY(bool hasCompleted READ hasCompleted NOTIFY changed)
    Q_PROPERTY(QString totalSpeed READ totalSpeed NOTIFY changed)
    Q_PROPERTY(int statsTotal READ statsTotal NOTIFY changed)
    Q_PROPERTY(QString statsTotalSize READ statsTotalSize NOTIFY changed)
    Q_PROPERTY(int activeCount READ activeCount NOTIFY changed)
    Q_PROPERTY(QStringList approvedExtensions READ approvedExtensions NOTIFY changed)
    Q_PROPERTY(QVariant browserBridgePort READ browserBridgePort NOTIFY changed)
    // The extension's last contact with the bridge: {atMs, browser}, or undefined. It has a signal of
    // its own: a contact is no change of the provider.
    Q_PROPERTY(QVariant lastContact READ lastContact NOTIFY lastContactChanged)
    // How far a running speed test has come (0 to 1; -1 when none runs) and the bytes it counted.
    Q_PROPERTY(double speedTestProgress READ speedTestProgress NOTIFY speedTestProgressChanged)
    Q_PROPERTY(double speedTestBytes READ speedTestBytes NOTIFY speedTestProgressChanged)
    // Raised each time a new pending torrent appears (another object than the one before it).
    Q_PROPERTY(int pendingTorrentSerial READ pendingTorrentSerial NOTIFY changed)
    // Every setting by its stored name ("language" as "ar", "en" or "fr").
    Q_PROPERTY(QVariantMap settings READ settings NOTIFY changed)
    // The status bar's figures: {total, active, queued, paused, completed}.
    Q_PROPERTY(QVariantMap statusCounts READ statusCounts NOTIFY changed)
    // The quality chips of a YouTube preview: the presets the preview can deliver, in preset order,
    // each {label, id, isAudioOnly, height, selected}; empty without a preview.
    Q_PROPERTY(QVariantList qualityChips READ qualityChips NOTIFY changed)

public:
    explicit ProviderQml(DownloadProvider *provider, QObject *parent = nullptr);

    DownloadProvider *provider() const { return _provider; }

    int revision() const { return _revision; }
    bool ready() const;
    TaskListModel *tasks() { return &_tasks; }
    TorrentListModel *torrents() { return &_torrents; }
    QVariant videoInfo() const;
    bool isFetching() const;
    bool isFetchingFile() const;
    QVariant fetchError() const;
    QVariant loginUrl() const;
    QVariant clipboardSuggestion() const;
    int qualityHeight() const;
    bool audioOnly() const;
    QVariant pendingTorrent() const;
    QVariant tabRequest() const;
    QVariant sharedUrl() const;
    bool quickAddMiss() const;
    QVariant pendingExtension() const;
    int handoffCount() const;
    QVariant pendingInstaller() const;
    bool isDark() const;
    bool hasCompleted() const;
    QString totalSpeed() const;
    int statsTotal() const;
    QString statsTotalSize() const;
    int activeCount() const;
    QStringList approvedExtensions() const;
    QVariant browserBridgePort() const;
    QVariant lastContact() const;
    double speedTestProgress() const;
    double speedTestBytes() const;
    int pendingTorrentSerial() const { return _pendingSerial; }
    QVariantMap settings() const;
    QVariantMap statusCounts() const;
    QVariantList qualityChips() const;

    // ---- links and previews ----
    Q_INVOKABLE void fetchVideoInfo(const QString &text, const QString &suggestedFilename = {});
    Q_INVOKABLE void fetchAndStart(const QString &url, const QString &fileName, QObject *guard, const QJSValue &done);
    Q_INVOKABLE void clearPreview();
    Q_INVOKABLE void setAudioOnly();
    Q_INVOKABLE void setQualityHeight(int height);
    // scheduledAt: a Date, or undefined for now.
    Q_INVOKABLE void startDownload(const QString &url, const QString &customName = {},
                                   const QVariant &scheduledAt = {});
    // The format of the preview with this id.
    Q_INVOKABLE void startDownloadWithFormat(const QString &formatId, const QString &url,
                                             const QString &customName = {});
    // The format at this position of the preview's list (ids need not be unique).
    Q_INVOKABLE void startDownloadWithFormatAt(int index, const QString &url, const QString &customName = {});
    // The position of the format a preview card selects first: the highest, then the best of equal
    // height, among the formats of a preview that is not YouTube's; -1 with one format or none.
    Q_INVOKABLE int preselectedFormat() const;
    // The limits of the schedule pickers from the clock's present time: {nowMs, firstDate, lastDate,
    // initialDate, initialHour, initialMinute}, the dates as {year, month (1-12), day}.
    Q_INVOKABLE QVariantMap scheduleWindow() const;
    // Starts the preview's download at the local day and time chosen (seconds zero), unless that
    // lies before nowMs (the present time when the pickers opened). Gives whether it was asked.
    Q_INVOKABLE bool startScheduled(const QString &url, const QString &customName, int year, int month, int day,
                                    int hour, int minute, double nowMs);
    Q_INVOKABLE void acceptClipboardSuggestion();
    Q_INVOKABLE void dismissClipboardSuggestion();
    // Each gives its one-shot value (undefined / false when none) and clears it without notifying.
    Q_INVOKABLE QVariant consumeTabRequest();
    Q_INVOKABLE QVariant consumeSharedUrl();
    Q_INVOKABLE bool consumeQuickAddMiss();

    // ---- tasks ----
    Q_INVOKABLE void pauseTask(const QString &id);
    Q_INVOKABLE void resumeTask(const QString &id);
    Q_INVOKABLE void cancelTask(const QString &id);
    Q_INVOKABLE void retryTask(const QString &id);
    Q_INVOKABLE void removeTask(const QString &id, bool deleteFiles = false);
    Q_INVOKABLE void increasePriority(const QString &id);
    Q_INVOKABLE void decreasePriority(const QString &id);
    Q_INVOKABLE void renameCompletedFile(const QString &id, const QString &newName, QObject *guard,
                                         const QJSValue &done);
    Q_INVOKABLE void clearCompleted();
    Q_INVOKABLE void pauseAll();
    Q_INVOKABLE void resumeAll();
    Q_INVOKABLE void dismissInstaller();

    // ---- torrents ----
    // The answer is true when this add left a new pending torrent (never for an older one).
    Q_INVOKABLE void addTorrentFromMagnet(const QString &text, QObject *guard = nullptr, const QJSValue &done = {});
    Q_INVOKABLE void addTorrentFromFile(const QString &path, QObject *guard = nullptr, const QJSValue &done = {});
    // selectedFiles: a list of paths, or undefined for all.
    Q_INVOKABLE void confirmTorrent(const QVariant &selectedFiles = {});
    Q_INVOKABLE void resumeTorrentDownload(const QString &id);
    Q_INVOKABLE void pauseTorrent(const QString &id);
    // done (optional) is called once the torrent and, with deleteFiles, its data are gone.
    Q_INVOKABLE void removeTorrent(const QString &id, bool deleteFiles = false, QObject *guard = nullptr,
                                   const QJSValue &done = {});
    Q_INVOKABLE QString torrentFolder(const QString &id) const;
    Q_INVOKABLE QVariant torrentMainFile(const QString &id) const;
    // When the list already holds the pending torrent (the same info hash added again), forgets
    // the pending copy, which Start could only drop, and answers {id, name} of the listed one;
    // otherwise undefined, and the pending torrent stays.
    Q_INVOKABLE QVariant takeListedPendingTorrent();

    // ---- browser extensions ----
    Q_INVOKABLE void approveExtension(const QString &id);
    Q_INVOKABLE void dismissPendingExtension();
    Q_INVOKABLE void revokeExtension(const QString &id);
    // Whether the extension was in touch within the last 180 s, on the clock's present time when asked.
    Q_INVOKABLE bool extensionConnected() const;
    // The folder of the unpacked extension beside the program, or undefined; looked up when asked.
    Q_INVOKABLE QVariant extensionDir() const;

    // ---- settings ----
    Q_INVOKABLE void setDownloadDir(const QString &dir);
    Q_INVOKABLE void setLanguage(const QString &lang);
    Q_INVOKABLE void toggleTheme();
    Q_INVOKABLE void setMaxConcurrent(int n);
    Q_INVOKABLE void setConnectionsPerDownload(int n);
    Q_INVOKABLE void setClipboardMonitor(bool on);
    Q_INVOKABLE void setAutoRetry(bool on);
    Q_INVOKABLE void setAutoCategorize(bool on);
    Q_INVOKABLE void setPreventDuplicates(bool on);
    Q_INVOKABLE void setToastNotif(bool on);
    Q_INVOKABLE void setSoundNotif(bool on);
    Q_INVOKABLE void setMinimizeToTray(bool on);
    Q_INVOKABLE void setBrowserRememberLast(bool on);
    Q_INVOKABLE void setBrowserJavaScript(bool on);
    Q_INVOKABLE void setBrowserDesktopMode(bool on);
    Q_INVOKABLE void setFloatingWindow(bool on);
    Q_INVOKABLE void setQuickAddHotkey(bool on);
    Q_INVOKABLE void setStartWithWindows(bool on);
    Q_INVOKABLE void setBrowserIntegration(bool on);
    Q_INVOKABLE void setProxy(const QString &address);
    Q_INVOKABLE void setSpeedTestUrl(const QString &url);
    Q_INVOKABLE void setBrowserHomepage(const QString &url);
    Q_INVOKABLE void clearBrowserCookies();
    Q_INVOKABLE void runSpeedTest(QObject *guard, const QJSValue &done);

signals:
    // Every notification of the provider; revision has been raised.
    void changed();
    // The queue created a task.
    void taskAdded();
    void lastContactChanged();
    void speedTestProgressChanged();

private:
    void _onProviderChanged();

    DownloadProvider *_provider;
    TaskListModel _tasks;
    TorrentListModel _torrents;
    int _revision = 0;
    std::weak_ptr<TorrentInfo> _lastPending;
    int _pendingSerial = 0;
};

} // namespace zorbel
