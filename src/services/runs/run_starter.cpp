#include "services/runs/run_starter.h"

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
};

} // namespace

RunStarter &RunStarter::engine() {
    static EngineRuns runs;
    return runs;
}

} // namespace zorbel
