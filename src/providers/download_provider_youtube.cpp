// YouTube runs in the provider: the run itself is YouTubeRun's (services/runs/youtube_run.h); the
// provider hands it the task's snapshot and the services of the program, and copies its events
// onto the task.

#include "providers/download_provider.h"

#include "services/runs/run_starter.h"
#include "services/runs/youtube_join.h"
#include "services/runs/youtube_run.h"
#include "services/youtube_service.h"

namespace zorbel {

QCoro::Task<void> DownloadProvider::_runYouTubeDownload(std::shared_ptr<DownloadTask> task) {
    const quint64 run = task->runToken;
    auto running = _runs.run(_runSnapshot(*task), _runServices(task, run), _runReport(task, run));
    co_await std::move(running);
}

QCoro::Task<void> DownloadProvider::_runYouTubeJoined(std::shared_ptr<DownloadTask> task, QString videoUrl,
                                                      qint64 videoSize, QString audioUrl, qint64 audioSize,
                                                      QString finalPath, std::optional<QString> cookie,
                                                      int connections, quint64 run) {
    auto running = YouTubeRun::runJoined(_runSnapshot(*task), videoUrl, videoSize, audioUrl, audioSize, finalPath,
                                         cookie, connections, _runServices(task, run), _runReport(task, run));
    co_await std::move(running);
}

QCoro::Task<std::optional<QString>> DownloadProvider::_fetchPart(std::shared_ptr<DownloadTask> task, QString url,
                                                                 QString partPath, double from, double to,
                                                                 qint64 knownSize, std::optional<qint64> totalOfBoth,
                                                                 std::optional<QString> cookie, int connections,
                                                                 quint64 run) {
    return YouTubeRun::fetchPart(_runSnapshot(*task), url, partPath, from, to, knownSize, totalOfBoth, cookie,
                                 connections, _runServices(task, run), _runReport(task, run));
}

QCoro::Task<void> DownloadProvider::_extractAudio(std::shared_ptr<DownloadTask> task, QString finalPath,
                                                  QString combinedPath, quint64 run) {
    const RunReport report = _runReport(task, run);
    auto extracting = YouTubeJoin::extractAudio(std::move(finalPath), std::move(combinedPath),
                                                [task, run] { return _runLeft(*task, run); }, report);
    const RunOutcome outcome = co_await std::move(extracting);
    report(RunEvent::finished(outcome));
}

void DownloadProvider::_deleteQuietly(const QString &path) { YouTubeJoin::deleteQuietly(path); }

} // namespace zorbel
