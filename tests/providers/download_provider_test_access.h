#pragma once

// The one way tests reach inside DownloadProvider. Everything else a test does goes through the
// provider's public operations, reads of its public fields and the local servers.
//
// It holds three kinds of thing:
//   - the hooks: the stream choice handed to the YouTube runs, and a probe that is told each step
//     of the start-up and of the quit as it begins (the download runs, the completion step and the
//     torrent engine are handed to the provider's constructor instead: DownloadProviderParts);
//   - the state the screens show (the preview, the pending link, the start-up's readiness...), set
//     by a test as it needs it;
//   - the private steps a test drives on its own because no public operation shows their effect
//     alone (the queue runner's pass, the completion of a finished file, the path claims, the
//     desktop sync, the browser hand-off before the bridge is started, ...).
// A step a public operation reaches just as well does not belong here.
//
//     inside(*provider).setReady(true);
//     inside(*provider).processQueue();
//     DownloadProviderTestAccess::sanitize(name);

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "providers/download_provider.h"
#include "services/bridge_protocol.h"
#include "services/youtube_service.h"

namespace zorbel {

class DownloadProviderTestAccess {
public:
    explicit DownloadProviderTestAccess(DownloadProvider &provider) : _provider(provider) {}

    // ---- hooks ----------------------------------------------------------------------------------
    // Told "initialize <n>" and "quitApp <n>" as each step begins; a throw fails that step.
    void setStepProbe(std::function<void(const QString &)> probe) { _provider._stepProbe = std::move(probe); }

    // ---- the state the screens show ---------------------------------------------------------------
    // Set as a test needs it, in place of the operations that would fill it (the field alone, no
    // notification).
    void setReady(bool value) { _provider.ready = value; }
    void setVideoInfo(std::optional<VideoInfo> value) { _provider.videoInfo = std::move(value); }
    void setQualityHeightField(int value) { _provider.qualityHeight = value; }
    void setAudioOnlyField(bool value) { _provider.audioOnly = value; }
    void setIsFetching(bool value) { _provider.isFetching = value; }
    void setIsFetchingFile(bool value) { _provider.isFetchingFile = value; }
    void setFetchError(std::optional<QString> value) { _provider.fetchError = std::move(value); }
    void setLoginUrl(std::optional<QString> value) { _provider.loginUrl = std::move(value); }
    void setClipboardSuggestion(std::optional<QString> value) { _provider.clipboardSuggestion = std::move(value); }
    void setTabRequest(std::optional<int> value) { _provider.tabRequest = std::move(value); }
    void setSharedUrl(std::optional<QString> value) { _provider.sharedUrl = std::move(value); }
    void setQuickAddMiss(bool value) { _provider.quickAddMiss = value; }
    void setPendingExtension(std::optional<PendingExtension> value) { _provider.pendingExtension = std::move(value); }
    void setPendingCookie(std::optional<QString> value) { _provider.pendingCookie = std::move(value); }
    void setPendingUrl(std::optional<QString> value) { _provider.pendingUrl = std::move(value); }
    void setPendingFilename(std::optional<QString> value) { _provider.pendingFilename = std::move(value); }
    void setPendingInstaller(std::shared_ptr<DownloadTask> value) { _provider.pendingInstaller = std::move(value); }

    // ---- queue runner -----------------------------------------------------------------------------
    void processQueue() { _provider._processQueue(); }
    QCoro::Task<void> executeDownload(std::shared_ptr<DownloadTask> task) {
        return _provider._executeDownload(std::move(task));
    }
    void startScheduleChecker() { _provider._startScheduleChecker(); }

    // ---- direct runs, completion and file names ---------------------------------------------------
    QCoro::Task<void> onDownloadComplete(std::shared_ptr<DownloadTask> task) {
        return _provider._onDownloadComplete(std::move(task));
    }
    QCoro::Task<std::optional<std::pair<QString, QString>>> categorizeFile(QString path, QString folder) {
        return _provider._categorizeFile(std::move(path), std::move(folder));
    }
    QString taskOutputPath(const DownloadTask &task) const { return _provider._taskOutputPath(task); }
    void reserveLoadedOutputPaths() { _provider._reserveLoadedOutputPaths(); }
    QString claimPath(const DownloadTask &task, const QString &wanted) { return _provider._claimPath(task, wanted); }
    void releaseClaims(const DownloadTask &task) { _provider._releaseClaims(task); }
    static QString sanitize(const QString &text) { return DownloadProvider::_sanitize(text); }
    static QString categoryFor(const QString &path) { return DownloadProvider::_categoryFor(path); }
    static void addSpeedSample(DownloadTask &task, qint64 bytesPerSecond) {
        DownloadProvider::_addSpeedSample(task, bytesPerSecond);
    }

    // ---- YouTube runs -----------------------------------------------------------------------------
    // The stream choice every YouTube run is handed (in place of the choice on the site); empty: the
    // YouTube service's.
    using StreamChoice = std::function<QCoro::Task<BestStreamUrls>(QString, bool, QString)>;
    void setStreamChoice(StreamChoice choice) { _provider._streamChoice = std::move(choice); }

    // ---- tasks ------------------------------------------------------------------------------------
    static std::optional<QString> cleanCustomName(const std::optional<QString> &name) {
        return DownloadProvider::_cleanCustomName(name);
    }
    QCoro::Task<void> cleanupOrphanTempFiles() { return _provider._cleanupOrphanTempFiles(); }

    // ---- link intake ------------------------------------------------------------------------------
    QCoro::Task<void> autoStartMagnet(QString magnet) { return _provider._autoStartMagnet(std::move(magnet)); }
    static std::optional<VideoFormat> selectSocialFormat(const QList<VideoFormat> &formats, int height, bool audioOnly) {
        return DownloadProvider::_selectSocialFormat(formats, height, audioOnly);
    }
    // The Drive preview with a cookie of the test's (the intake passes the stored one).
    QCoro::Task<void> fetchGDrive(QString fileId, std::optional<QString> cookie) {
        return _provider._fetchGDrive(std::move(fileId), std::move(cookie));
    }

    // ---- torrents ---------------------------------------------------------------------------------
    void resumeInterruptedTorrents() { _provider._resumeInterruptedTorrents(); }

    // ---- desktop sync and browser hand-off --------------------------------------------------------
    void syncForegroundService() { _provider._syncForegroundService(); }
    void syncMiniWindow() { _provider._syncMiniWindow(); }
    QCoro::Task<void> surfaceForProgress() { return _provider._surfaceForProgress(); }
    QCoro::Task<void> surfaceForDecision(QString url) { return _provider._surfaceForDecision(std::move(url)); }
    QCoro::Task<BrowserHandoff> handleBrowserDownload(BrowserDownloadRequest request) {
        return _provider._handleBrowserDownload(std::move(request));
    }
    void onExtensionApprovalRequested(const QString &extensionId, const QString &browser) {
        _provider._onExtensionApprovalRequested(extensionId, browser);
    }

private:
    DownloadProvider &_provider;
};

// Found by argument-dependent lookup wherever a test holds a provider.
inline DownloadProviderTestAccess inside(DownloadProvider &provider) { return DownloadProviderTestAccess(provider); }

} // namespace zorbel
