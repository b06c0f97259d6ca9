#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::fetchVideoInfo(QString, std::optional<QString>) { co_return; }
QCoro::Task<bool> DownloadProvider::fetchAndStart(QString, std::optional<QString>) { co_return bool{}; }
void DownloadProvider::clearPreview() {}
void DownloadProvider::setQualityHeight(int) {}
void DownloadProvider::setAudioOnly() {}
bool DownloadProvider::handleIncomingArgs(const QStringList &) { return {}; }
void DownloadProvider::handleQuickAdd(const QString &) {}
void DownloadProvider::_handleIncomingUrl(const QString &) {}
QCoro::Task<void> DownloadProvider::_autoStartMagnet(QString) { co_return; }
void DownloadProvider::_onClipboardUrl(const QString &) {}
void DownloadProvider::acceptClipboardSuggestion() {}
void DownloadProvider::dismissClipboardSuggestion() {}
std::optional<QString> DownloadProvider::consumeSharedUrl() { return {}; }
std::optional<int> DownloadProvider::consumeTabRequest() { return {}; }
bool DownloadProvider::consumeQuickAddMiss() { return {}; }
std::optional<VideoFormat> DownloadProvider::_selectSocialFormat(const QList<VideoFormat> &, int, bool) { return {}; }

} // namespace zorbel
