#include "providers/download_provider.h"

#include <QDebug>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/format.h"
#include "desktop/keep_awake_service.h"
#include "desktop/mini_window_service.h"
#include "desktop/notification_service.h"
#include "desktop/tray_service.h"
#include "desktop/window_state_service.h"
#include "core/app_error.h"
#include "platform/window_actions.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/torrent/torrent_service.h"

namespace zorbel {

namespace {

const QString kSeparator = QStringLiteral(" · ");

bool isActiveTorrent(const TorrentInfo &torrent) {
    return torrent.status == TorrentStatus::downloading || torrent.status == TorrentStatus::fetching;
}

// A header value or file name from outside that would end its line, or the C string carrying it.
bool holdsLineBreakOrNul(const QString &text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

bool isWebUrlWithHost(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// Runs one window step, logging its failure; the next step runs either way.
QCoro::Task<void> windowStep(QString reason, QString step, std::function<QCoro::Task<void>()> action) {
    try {
        co_await action();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("surface (") + reason + QStringLiteral("): ") + step + QStringLiteral(" failed — ") +
                                  errorText(std::current_exception());
    }
}

QCoro::Task<void> now(std::function<void()> action) {
    action();
    co_return;
}

} // namespace

bool DownloadProvider::hasWorkInHand() const {
    // What waits starts only on a provider that is ready: after a failed start-up it never does.
    for (const auto &task : queue->tasks) {
        if (QueueManager::isActive(*task)) return true;
        const bool waiting = task->status == DownloadStatus::queued || task->status == DownloadStatus::scheduled;
        if (waiting && !task->isPaused && ready) return true;
    }
    for (const auto &torrent : torrents) {
        switch (torrent->status) {
        case TorrentStatus::parsing:
        case TorrentStatus::fetching:
        case TorrentStatus::downloading: return true;
        case TorrentStatus::queued:
            if (ready) return true;
            break;
        default: break;
        }
    }
    return false;
}

void DownloadProvider::pauseAllWork() {
    bool waitingHeld = false;
    for (const auto &task : queue->tasks) {
        // Waiting for a free slot or for its retry: the queue does not start a paused task, and
        // the stored pause keeps it waiting after a restart.
        if (task->status == DownloadStatus::queued && !task->isPaused) {
            task->isPaused = true;
            waitingHeld = true;
        }
    }
    // The waiting ones first: a transfer's pause can never make room for one of them to start.
    pauseAll();
    if (waitingHeld) history->save(&queue->tasks);
    bool torrentsHeld = false;
    const auto listed = torrents; // an update may change the list
    for (const auto &torrent : listed) {
        if (torrent->status != TorrentStatus::fetching && torrent->status != TorrentStatus::queued &&
            torrent->status != TorrentStatus::downloading)
            continue;
        _torrents.pauseTorrent(torrent->id);
        // One the service holds no session for (not started yet) is paused here.
        torrent->status = TorrentStatus::paused;
        torrentsHeld = true;
    }
    if (torrentsHeld) history->saveTorrents(torrents);
    if (waitingHeld || torrentsHeld) notifyListeners();
    _syncForegroundService();
}

void DownloadProvider::_syncForegroundService() {
    QList<std::shared_ptr<DownloadTask>> activeTasks;
    for (const auto &task : queue->tasks)
        if (QueueManager::isActive(*task)) activeTasks << task;
    QList<std::shared_ptr<TorrentInfo>> activeTorrents;
    for (const auto &torrent : torrents)
        if (isActiveTorrent(*torrent)) activeTorrents << torrent;

    const int n = int(activeTasks.size() + activeTorrents.size());
    if (n == 0) {
        TrayService::instance().idle();
        KeepAwakeService::disable();
    } else {
        double sum = 0;
        for (const auto &task : activeTasks) sum += task->progress;
        for (const auto &torrent : activeTorrents) sum += torrent->progress;
        // Halves go up; what is not done never reads 100%.
        const QString percent = percentText(sum / n, 0);
        QString speed = activeTasks.isEmpty() ? QString() : queue->totalSpeed();
        if (speed.isEmpty() && !activeTorrents.isEmpty()) speed = activeTorrents.front()->speed;

        QStringList parts{S::downloading2() + QLatin1Char(' ') + QString::number(n), percent};
        if (!speed.isEmpty()) parts << speed;
        TrayService::instance().update(parts.join(kSeparator));
        KeepAwakeService::enable();
    }
    _syncMiniWindow();
}

void DownloadProvider::_syncMiniWindow() {
    if (!settings->floatingWindow) return;
    std::shared_ptr<DownloadTask> current;
    for (const auto &task : queue->tasks) {
        if (task->status == DownloadStatus::downloading && !task->isPaused) {
            current = task;
            break;
        }
    }
    if (!current) {
        for (const auto &task : queue->tasks)
            if (QueueManager::isRunning(*task)) current = task; // the last one in list order
    }
    if (!current) {
        detach(MiniWindowService::instance().close(), QStringLiteral("mini window close"));
        return;
    }
    const bool paused = current->isPaused || current->status == DownloadStatus::paused;
    const QString title = current->customName.value_or(current->info.title);
    // A paused task moves nothing: the last speed its transfer told is no longer true.
    MiniWindowService::instance().update(current->id, paused, paused ? QString() : current->speed, title, current->progress);
}

QCoro::Task<BrowserHandoff> DownloadProvider::_handleBrowserDownload(BrowserDownloadRequest request) {
    // The bridge checks the request; the provider does not take its word for the parts that end up
    // in headers, file names and the cookie store.
    if (!isWebUrlWithHost(request.url)) {
        qDebug().noquote() << QStringLiteral("Browser hand-off refused: not an http(s) link with a host");
        co_return BrowserHandoff::refused;
    }
    if ((request.cookie && holdsLineBreakOrNul(*request.cookie)) || (request.filename && holdsLineBreakOrNul(*request.filename))) {
        // The cookie itself is a secret and is never written to the log.
        qDebug().noquote() << QStringLiteral("Browser hand-off refused: its cookie or file name holds a line break or NUL");
        co_return BrowserHandoff::refused;
    }

    if (isDuplicate(request.url)) {
        co_await _surfaceForProgress();
        co_return BrowserHandoff::held;
    }

    // Stored for the site of the URL itself (its root domain), so the fetch and the download send it.
    if (request.cookie && !request.cookie->trimmed().isEmpty()) CookieStore::instance().setForUrl(request.url, *request.cookie);

    const std::optional<QString> filename =
        request.filename && !request.filename->trimmed().isEmpty() ? std::optional<QString>(request.filename->trimmed()) : std::nullopt;
    if (settings->toastNotif) {
        QString body;
        if (filename) {
            body = *filename;
        } else {
            const QUrl parsed(request.url);
            body = parsed.isValid() && !parsed.host().isEmpty() ? parsed.host() : request.url;
        }
        // The notifier escapes the body, so a name from the page shows as written.
        detach(NotificationService::show(S::fetchingInfo(), body), QStringLiteral("browser hand-off toast"));
    }

    co_await _surfaceForProgress();

    // The hand-off never fails towards the bridge: a failure here is a link not taken.
    bool created = false;
    try {
        created = co_await fetchAndStart(request.url, filename);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Browser hand-off: fetch failed — ") + errorText(std::current_exception());
    }
    if (created) {
        ++handoffCount;
        notifyListeners();
        co_return BrowserHandoff::queued;
    }

    co_await _surfaceForDecision(request.url);
    if (!videoInfo || videoInfo->isDirect) co_return BrowserHandoff::refused;
    co_return BrowserHandoff::held;
}

QCoro::Task<void> DownloadProvider::_surfaceForProgress() {
    tabRequest = 0;
    notifyListeners();
    co_await _raiseWindow(QStringLiteral("progress"));
}

QCoro::Task<void> DownloadProvider::_surfaceForDecision(QString url) {
    sharedUrl = url;
    tabRequest = 0;
    notifyListeners();
    co_await _raiseWindow(QStringLiteral("decision"));
}

QCoro::Task<void> DownloadProvider::_raiseWindow(QString reason) {
    co_await windowStep(reason, QStringLiteral("mini"), []() { return MiniWindowService::instance().close(); });
    co_await windowStep(reason, QStringLiteral("restore"), []() { return now([]() { WindowActions::current().restore(); }); });
    co_await windowStep(reason, QStringLiteral("show"), []() { return now([]() { WindowActions::current().show(); }); });
    co_await windowStep(reason, QStringLiteral("onscreen"), []() { return WindowStateService::instance().ensureOnScreen(); });
    co_await windowStep(reason, QStringLiteral("topmost"), []() { return now([]() { WindowActions::current().setAlwaysOnTop(true); }); });
    co_await windowStep(reason, QStringLiteral("focus"), []() { return now([]() { WindowActions::current().focus(); }); });
    co_await windowStep(reason, QStringLiteral("untop"), []() { return now([]() { WindowActions::current().setAlwaysOnTop(false); }); });
}

void DownloadProvider::_onExtensionApprovalRequested(const QString &extensionId, const QString &browser) {
    if (pendingExtension) return;
    pendingExtension = PendingExtension{browser, extensionId};
    notifyListeners();
}

void DownloadProvider::approveExtension(const QString &extensionId) {
    BrowserBridgeService::instance().approve(extensionId);
    if (pendingExtension && pendingExtension->extensionId == extensionId) pendingExtension.reset();
    notifyListeners();
}

void DownloadProvider::dismissPendingExtension() {
    if (!pendingExtension) return;
    BrowserBridgeService::instance().dismissPending(pendingExtension->extensionId);
    pendingExtension.reset();
    notifyListeners();
}

void DownloadProvider::revokeExtension(const QString &extensionId) {
    BrowserBridgeService::instance().revoke(extensionId);
    notifyListeners();
}

QStringList DownloadProvider::approvedExtensions() const { return BrowserBridgeService::instance().approvedExtensions(); }

std::optional<int> DownloadProvider::browserBridgePort() const { return BrowserBridgeService::instance().port(); }

void DownloadProvider::dismissInstaller() {
    if (!pendingInstaller) return;
    pendingInstaller.reset();
    notifyListeners();
}

} // namespace zorbel
