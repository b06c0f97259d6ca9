#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::_runDirectDownload(std::shared_ptr<DownloadTask>) { co_return; }
QCoro::Task<void> DownloadProvider::_onDownloadComplete(std::shared_ptr<DownloadTask>) { co_return; }
QCoro::Task<std::optional<std::pair<QString, QString>>> DownloadProvider::_categorizeFile(QString, QString) { co_return std::optional<std::pair<QString, QString>>{}; }
QString DownloadProvider::_categoryFor(const QString &) { return {}; }
QString DownloadProvider::_sanitize(const QString &) { return {}; }
QString DownloadProvider::_taskOutputPath(const DownloadTask &) const { return {}; }

} // namespace zorbel
