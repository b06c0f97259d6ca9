#include "services/runs/run_starter.h"

#include "services/chunked_download_engine.h"
#include "services/hls_download_engine.h"
#include "services/runs/direct_run.h"
#include "services/runs/youtube_run.h"

namespace zorbel {

namespace {

class EngineRuns final : public RunStarter {
public:
    QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report) override {
        if (snapshot.type == DownloadType::youtube)
            return YouTubeRun::run(std::move(snapshot), std::move(services), std::move(report));
        return DirectRun::run(std::move(snapshot), std::move(services), std::move(report));
    }

    // Both transfer engines are told, whichever runs the task: a task's run may have gone to
    // either, and the other ignores an id it does not hold.
    void pause(const QString &taskId) override {
        ChunkedDownloadEngine::instance().pause(taskId);
        HlsDownloadEngine::instance().pause(taskId);
    }
    void resume(const QString &taskId) override {
        ChunkedDownloadEngine::instance().resume(taskId);
        HlsDownloadEngine::instance().resume(taskId);
    }
    void cancel(const QString &taskId) override {
        ChunkedDownloadEngine::instance().cancel(taskId);
        HlsDownloadEngine::instance().cancel(taskId);
    }

    void discardPartFiles(const QString &basePath) override { ChunkedDownloadEngine::cleanupPartFiles(basePath); }
};

} // namespace

RunStarter &RunStarter::engine() {
    static EngineRuns runs;
    return runs;
}

} // namespace zorbel
