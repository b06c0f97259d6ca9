/*
 * Forwards each call for a task to the code that does the work: run picks a run class by the
 * task's type, while pause, resume and cancel go to both transfer engines by id, so no record of
 * who holds a task is needed here.
 */
#include "services/runs/run_starter.h"

#include "services/http/chunked_download_engine.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/direct_run.h"
#include "services/runs/youtube_run.h"

namespace zorbel {

QCoro::Task<void> EngineRuns::run(RunSnapshot snapshot, RunServices services, RunReport report) {
    if (snapshot.type == DownloadType::youtube)
        return YouTubeRun::run(_parts, std::move(snapshot), std::move(services), std::move(report));
    return DirectRun::run(_parts, std::move(snapshot), std::move(services), std::move(report));
}

void EngineRuns::pause(const QString &taskId) {
    _parts.segmented.pause(taskId);
    _parts.hls.pause(taskId);
}

void EngineRuns::resume(const QString &taskId) {
    _parts.segmented.resume(taskId);
    _parts.hls.resume(taskId);
}

void EngineRuns::cancel(const QString &taskId) {
    _parts.segmented.cancel(taskId);
    _parts.hls.cancel(taskId);
}

void EngineRuns::discardPartFiles(const QString &basePath) { ChunkedDownloadEngine::cleanupPartFiles(basePath); }

RunStarter &RunStarter::engine() {
    // Built on the first call and shared by all later ones.
    static EngineRuns runs(EngineParts::program());
    return runs;
}

} // namespace zorbel
