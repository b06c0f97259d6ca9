#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

void DownloadProvider::setDownloadDir(const QString &) {}
void DownloadProvider::setMaxConcurrent(int) {}
void DownloadProvider::setConnectionsPerDownload(int) {}
void DownloadProvider::setClipboardMonitor(bool) {}
void DownloadProvider::setAutoRetry(bool) {}
void DownloadProvider::setAutoCategorize(bool) {}
void DownloadProvider::setPreventDuplicates(bool) {}
void DownloadProvider::setToastNotif(bool) {}
void DownloadProvider::setSoundNotif(bool) {}
QCoro::Task<void> DownloadProvider::setFloatingWindow(bool) { co_return; }
QCoro::Task<void> DownloadProvider::setQuickAddHotkey(bool) { co_return; }
void DownloadProvider::setMinimizeToTray(bool) {}
QCoro::Task<void> DownloadProvider::setStartWithWindows(bool) { co_return; }
QCoro::Task<void> DownloadProvider::setBrowserIntegration(bool) { co_return; }
void DownloadProvider::setProxy(const QString &) {}
void DownloadProvider::setSpeedTestUrl(const QString &) {}
void DownloadProvider::setBrowserHomepage(const QString &) {}
void DownloadProvider::setBrowserRememberLast(bool) {}
void DownloadProvider::setBrowserJavaScript(bool) {}
void DownloadProvider::setBrowserDesktopMode(bool) {}
void DownloadProvider::toggleTheme() {}
void DownloadProvider::setLanguage(AppLang) {}
void DownloadProvider::clearBrowserCookies() {}
QCoro::Task<QString> DownloadProvider::runSpeedTest() { co_return QString{}; }
bool DownloadProvider::isDark() const { return {}; }
int DownloadProvider::statsTotal() const { return {}; }
QString DownloadProvider::statsTotalSize() const { return {}; }

} // namespace zorbel
