#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::_runYouTubeDownload(std::shared_ptr<DownloadTask>) { co_return; }
QCoro::Task<void> DownloadProvider::_runYouTubeJoined(std::shared_ptr<DownloadTask>, QString, qint64, QString, qint64, QString, std::optional<QString>, int) { co_return; }
QCoro::Task<std::optional<QString>> DownloadProvider::_fetchPart(std::shared_ptr<DownloadTask>, QString, QString, double, double, qint64, std::optional<qint64>, std::optional<QString>, int) { co_return std::optional<QString>{}; }
QCoro::Task<void> DownloadProvider::_extractAudio(std::shared_ptr<DownloadTask>, QString, QString) { co_return; }
QString DownloadProvider::_fmtBytes(qint64) { return {}; }
void DownloadProvider::_deleteQuietly(const QString &) {}

} // namespace zorbel
