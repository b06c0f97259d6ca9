#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::addTorrentFromMagnet(QString) { co_return; }
QCoro::Task<void> DownloadProvider::addTorrentFromFile(QString) { co_return; }
void DownloadProvider::confirmTorrent(std::optional<QStringList>) {}
void DownloadProvider::resumeTorrentDownload(const QString &) {}
void DownloadProvider::pauseTorrent(const QString &) {}
QCoro::Task<void> DownloadProvider::removeTorrent(QString, bool) { co_return; }
QString DownloadProvider::torrentFolder(const TorrentInfo &) const { return {}; }
std::optional<QString> DownloadProvider::torrentMainFile(const TorrentInfo &) const { return {}; }
void DownloadProvider::_startTorrentSession(std::shared_ptr<TorrentInfo>) {}
QCoro::Task<void> DownloadProvider::_deleteTorrentData(std::shared_ptr<TorrentInfo>) { co_return; }
void DownloadProvider::_resumeInterruptedTorrents() {}

} // namespace zorbel
