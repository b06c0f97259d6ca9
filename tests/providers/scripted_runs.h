#pragma once

// Runs a test hands to a provider in place of the engine's: each run is played by the test's
// function, which sees the task's snapshot and ends as the test says. With no function the
// engine's runs go on as in the program. Pause, resume, cancel and the part files go to the
// engine's runs, as in the program.

#include <functional>

#include "services/runs/run_starter.h"

namespace zorbel::test {

class ScriptedRuns : public RunStarter {
public:
    using Play = std::function<QCoro::Task<void>(const RunSnapshot &)>;

    explicit ScriptedRuns(Play play = {}) : play(std::move(play)) {}

    QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report) override {
        if (!play) return RunStarter::engine().run(std::move(snapshot), std::move(services), std::move(report));
        return play(snapshot);
    }
    void pause(const QString &taskId) override { RunStarter::engine().pause(taskId); }
    void resume(const QString &taskId) override { RunStarter::engine().resume(taskId); }
    void cancel(const QString &taskId) override { RunStarter::engine().cancel(taskId); }
    void discardPartFiles(const QString &basePath) override { RunStarter::engine().discardPartFiles(basePath); }

    Play play;
};

} // namespace zorbel::test
