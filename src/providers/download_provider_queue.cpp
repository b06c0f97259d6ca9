#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

void DownloadProvider::_processQueue() {}
QCoro::Task<void> DownloadProvider::_executeDownload(std::shared_ptr<DownloadTask>) { co_return; }
int DownloadProvider::effectiveMaxConcurrent() const { return {}; }
int DownloadProvider::effectiveConnections() const { return {}; }
int DownloadProvider::activeCount() const { return {}; }
void DownloadProvider::_startScheduleChecker() {}

} // namespace zorbel
