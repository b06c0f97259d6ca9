// YouTube runs in the provider: the run itself is YouTubeRun's (services/runs/youtube_run.h); the
// provider hands it the task's snapshot and the services of the program, and copies its events
// onto the task.

#include "providers/download_provider.h"

#include "services/runs/run_starter.h"

namespace zorbel {

QCoro::Task<void> DownloadProvider::_runYouTubeDownload(std::shared_ptr<DownloadTask> task) {
    const quint64 run = task->runToken;
    auto running = _runs.run(_runSnapshot(*task), _runServices(task, run), _runReport(task, run));
    co_await std::move(running);
}

} // namespace zorbel
