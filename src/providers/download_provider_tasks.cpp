#include "providers/download_provider.h"

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::startDownload(QString, std::optional<QString>, std::optional<QDateTime>) { co_return; }
QCoro::Task<void> DownloadProvider::startDownloadWithFormat(VideoFormat, QString, std::optional<QString>) { co_return; }
bool DownloadProvider::isDuplicate(const QString &) const { return {}; }
void DownloadProvider::pauseTask(const QString &) {}
void DownloadProvider::resumeTask(const QString &) {}
void DownloadProvider::cancelTask(const QString &) {}
void DownloadProvider::retryTask(const QString &) {}
void DownloadProvider::increasePriority(const QString &) {}
void DownloadProvider::decreasePriority(const QString &) {}
void DownloadProvider::removeTask(const QString &, bool) {}
void DownloadProvider::clearCompleted() {}
QCoro::Task<bool> DownloadProvider::renameCompletedFile(QString, QString) { co_return bool{}; }
void DownloadProvider::pauseAll() {}
void DownloadProvider::resumeAll() {}
bool DownloadProvider::hasCompleted() const { return {}; }
QString DownloadProvider::totalSpeed() const { return {}; }
std::optional<QString> DownloadProvider::_cleanCustomName(const std::optional<QString> &) { return {}; }
std::shared_ptr<DownloadTask> DownloadProvider::_findTask(const QString &) const { return {}; }
void DownloadProvider::_deleteTaskFile(const DownloadTask &) {}
void DownloadProvider::_cleanupTaskFiles(const DownloadTask &) {}
QCoro::Task<void> DownloadProvider::_cleanupOrphanTempFiles() { co_return; }

} // namespace zorbel
