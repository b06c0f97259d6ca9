/*
 * Applies the user's settings: values go into the shared settings store, and some are also pushed
 * to the part that acts on them, such as the torrent service, the queue, the clipboard monitor or
 * the browser bridge. Many of the others are simply read later, when a run starts, fails or
 * completes. The coroutine setters wait for a desktop service to open, close or register before
 * they finish. The speed test keeps its state in the provider, where one stop object marks the
 * current test, and the last methods pass on theme and queue figures.
 */
#include "providers/download_provider.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

#include "desktop/clipboard_monitor_service.h"
#include "desktop/mini_window_service.h"
#include "desktop/quick_add_service.h"
#include "core/app_error.h"
#include "platform/launch_at_login.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/speed_test_service.h"
#include "services/torrent/torrent_service.h"

namespace zorbel {

// Each setter stores the value, writes the settings, applies the change where it matters and
// notifies, in the order the screens rely on.

void DownloadProvider::setDownloadDir(const QString &dir) {
    settings->downloadDir = dir;
    // The torrent service holds its own copy of the folder, so both must change together. Tasks
    // that already have an absolute folder keep it, because _taskOutputDir falls back to this
    // setting only for the others.
    _torrents.downloadDir = dir;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setMaxConcurrent(int value) {
    // At least 1, as _processQueue starts nothing when the limit leaves no free slot. Lowering it
    // stops no running download: with 5 active and a new limit of 3, 3 - 5 = -2, so nothing starts
    // until only 2 are active.
    settings->maxConcurrent = std::clamp(value, 1, 8);
    settings->save();
    // A raised limit starts queued tasks at once.
    _processQueue();
    // Needed although _processQueue notifies too: it returns early, without notifying, while the
    // provider is not ready.
    notifyListeners();
}

void DownloadProvider::setConnectionsPerDownload(int value) {
    // Copied into the snapshot when a run starts, so a running download keeps the count it began
    // with.
    settings->connectionsPerDownload = std::clamp(value, 1, 16);
    settings->save();
    notifyListeners();
}

void DownloadProvider::setClipboardMonitor(bool on) {
    settings->clipboardMonitor = on;
    if (on) {
        clipboardMonitor->start();
    } else {
        clipboardMonitor->stop();
        clipboardSuggestion.reset();
    }
    settings->save();
    notifyListeners();
}

void DownloadProvider::setAutoRetry(bool on) {
    // Read when a run fails, so the change also reaches downloads already under way.
    settings->autoRetry = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setAutoCategorize(bool on) {
    settings->autoCategorize = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setPreventDuplicates(bool on) {
    settings->preventDuplicates = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setToastNotif(bool on) {
    settings->toastNotif = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setSoundNotif(bool on) {
    settings->soundNotif = on;
    settings->save();
    notifyListeners();
}

QCoro::Task<void> DownloadProvider::setFloatingWindow(bool on) {
    settings->floatingWindow = on;
    settings->save();
    notifyListeners();
    // The close is awaited first, so the sync that follows in both cases does not meet a window
    // still closing.
    if (!on) co_await MiniWindowService::instance().close();
    _syncMiniWindow();
}

QCoro::Task<void> DownloadProvider::setQuickAddHotkey(bool on) {
    settings->quickAddHotkey = on;
    settings->save();
    notifyListeners();
    QuickAddService &quickAdd = QuickAddService::instance();
    co_await quickAdd.setEnabled(on);
    // Another program may hold the key combination: the setting follows what was registered.
    if (on && !quickAdd.isRegistered()) {
        // The value was already saved and announced as on, so the correction must be saved and
        // announced as well.
        settings->quickAddHotkey = false;
        settings->save();
        notifyListeners();
    }
    co_return;
}

void DownloadProvider::setMinimizeToTray(bool on) {
    settings->minimizeToTray = on;
    settings->save();
    notifyListeners();
}

QCoro::Task<void> DownloadProvider::setStartWithWindows(bool on) {
    settings->startWithWindows = on;
    settings->save();
    notifyListeners();
    try {
        if (on) LaunchAtLogin::enable();
        else LaunchAtLogin::disable();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("launchAtStartup: ") + errorText(std::current_exception());
    }
    co_return;
}

QCoro::Task<void> DownloadProvider::setBrowserIntegration(bool on) {
    settings->browserIntegration = on;
    settings->save();
    BrowserBridgeService &bridge = BrowserBridgeService::instance();
    if (on) {
        co_await bridge.start();
    } else {
        co_await bridge.stop();
        // Cleared after the awaited stop, so a request set while the bridge was closing is dropped
        // too.
        pendingExtension.reset();
    }
    notifyListeners();
}

void DownloadProvider::setProxy(const QString &address) {
    settings->proxyAddress = address.trimmed();
    settings->save();
    notifyListeners();
}

void DownloadProvider::setSpeedTestUrl(const QString &url) {
    settings->speedTestUrl = url;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setBrowserHomepage(const QString &url) {
    QString page = url.trimmed();
    if (page.isEmpty()) page = SettingsStore::defaultBrowserHomepage();
    else if (!page.startsWith(QLatin1String("http://")) && !page.startsWith(QLatin1String("https://")))
        page = QStringLiteral("https://") + page;
    settings->browserHomepage = page;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setBrowserRememberLast(bool on) {
    settings->browserRememberLast = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setBrowserJavaScript(bool on) {
    settings->browserJavaScript = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::setBrowserDesktopMode(bool on) {
    settings->browserDesktopMode = on;
    settings->save();
    notifyListeners();
}

void DownloadProvider::toggleTheme() {
    // The notifier, when there is one, decides the theme and the stored flag copies its result;
    // isDark() reads them in the same order.
    if (themeNotifier) {
        themeNotifier->toggle();
        settings->isDark = themeNotifier->isDark();
    } else {
        settings->isDark = !settings->isDark;
    }
    settings->save();
    notifyListeners();
}

void DownloadProvider::setLanguage(AppLang lang) {
    settings->language = lang;
    // Switched before notifying, so listeners that read their texts again get the new language.
    S::setLanguage(lang);
    settings->save();
    notifyListeners();
}

void DownloadProvider::clearBrowserCookies() {
    CookieStore::instance().clearAll();
    notifyListeners();
}

QCoro::Task<QString> DownloadProvider::runSpeedTest() {
    const QString url = settings->speedTestUrl;
    if (url.isEmpty()) co_return QString();
    // The provider may be destroyed while the test is awaited; this pointer then turns null, and
    // neither the reports nor the cleanup touch it.
    const QPointer<DownloadProvider> alive(this);
    // One test at a time: a test started while another runs (its settings sheet was closed and
    // opened again) ends that one, which would share the link with it and tell its own count.
    if (_speedTestStop) (*_speedTestStop)();
    // Also serves as the test's identity: comparing it with _speedTestStop tells whether this test
    // is still the current one.
    const auto stop = std::make_shared<SpeedTestService::Stop>();
    _speedTestStop = stop;
    auto tell = [alive, stop](qint64 bytes, double fraction) {
        // Late reports of a replaced test are dropped here, so they cannot overwrite the figures
        // of the newer one.
        if (!alive || alive->_speedTestStop != stop) return;
        alive->speedTestBytes = bytes;
        alive->speedTestProgress = fraction;
        emit alive->speedTestProgressChanged();
    };
    tell(0, 0);
    QString result;
    try {
        result = co_await SpeedTestService::test(url, tell, stop);
    } catch (...) {
        result = S::errFailed() + QStringLiteral(": ") + errorText(std::current_exception());
    }
    // If test B replaced test A, A finds B's stop object here and leaves the figures alone, while
    // B resets them when it ends. Progress goes back to -1, which differs from the 0 of a test
    // just begun.
    if (alive && alive->_speedTestStop == stop) {
        alive->_speedTestStop.reset();
        alive->speedTestBytes = 0;
        alive->speedTestProgress = -1;
        emit alive->speedTestProgressChanged();
    }
    co_return result;
}

bool DownloadProvider::isDark() const { return themeNotifier ? themeNotifier->isDark() : settings->isDark; }

int DownloadProvider::statsTotal() const { return queue->statsTotal(); }

QString DownloadProvider::statsTotalSize() const { return queue->statsTotalSize(); }

} // namespace zorbel
