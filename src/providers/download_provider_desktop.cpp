#include "providers/download_provider.h"

#include "services/browser_bridge_service.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QString toString(BrowserHandoff handoff) {
    switch (handoff) {
    case BrowserHandoff::queued: return QStringLiteral("queued");
    case BrowserHandoff::held: return QStringLiteral("held");
    case BrowserHandoff::refused: return QStringLiteral("refused");
    }
    return QStringLiteral("refused");
}

void DownloadProvider::_syncForegroundService() {}
void DownloadProvider::_syncMiniWindow() {}
QCoro::Task<BrowserHandoff> DownloadProvider::_handleBrowserDownload(BrowserDownloadRequest) { co_return BrowserHandoff::refused; }
QCoro::Task<void> DownloadProvider::_surfaceForProgress() { co_return; }
QCoro::Task<void> DownloadProvider::_surfaceForDecision(QString) { co_return; }
QCoro::Task<void> DownloadProvider::_raiseWindow(QString) { co_return; }
void DownloadProvider::_onExtensionApprovalRequested(const QString &, const QString &) {}
void DownloadProvider::approveExtension(const QString &) {}
void DownloadProvider::dismissPendingExtension() {}
void DownloadProvider::revokeExtension(const QString &) {}
QStringList DownloadProvider::approvedExtensions() const { return {}; }
std::optional<int> DownloadProvider::browserBridgePort() const { return {}; }
void DownloadProvider::dismissInstaller() {}

} // namespace zorbel
