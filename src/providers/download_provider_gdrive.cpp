#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

std::optional<QString> DownloadProvider::_extractGoogleDriveId(const QString &) { return {}; }
QCoro::Task<void> DownloadProvider::_fetchGDrive(QString, std::optional<QString>) { co_return; }

} // namespace zorbel
