#pragma once

// The one seam between the download core and the engines: what starts the run of a task, and what
// pauses, resumes and cancels its transfers and discards its part files, all by the task's id or
// path. The provider is handed one and calls it with the task's snapshot, the services of the
// program and the report its events go to; its queue tells it each pause, resume and cancel. The
// program's is engine(): the YouTube run for a YouTube task, the direct run for every other, on the
// program's engine parts. A test hands in runs of its own that end as it says.

#include <qcoro/qcorotask.h>

#include "services/runs/download_run.h"
#include "services/runs/engine_parts.h"
#include "services/transfer_control.h"

namespace zorbel {

class RunStarter : public TransferControl {
public:
    // Runs the task to its end: ends normally with the run's outcome told to `report`, or fails with
    // the run's error.
    virtual QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report) = 0;

    // Deletes the part files the engines keep beside `basePath` (a task's file, or one of its
    // temporary files), never the file itself; never fails.
    virtual void discardPartFiles(const QString &basePath) = 0;

    // The runs of the engine on the program's parts: an EngineRuns on EngineParts::program().
    static RunStarter &engine();
};

// The engine's runs on the parts they are handed: a YouTube task's YouTubeRun, every other task's
// DirectRun. Pause, resume and cancel are told to both transfer engines, whichever runs the task
// (the other ignores an id it does not hold); the part files are the segmented engine's.
class EngineRuns final : public RunStarter {
public:
    explicit EngineRuns(EngineParts parts) : _parts(parts) {}

    QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report) override;
    void pause(const QString &taskId) override;
    void resume(const QString &taskId) override;
    void cancel(const QString &taskId) override;
    void discardPartFiles(const QString &basePath) override;

private:
    EngineParts _parts;
};

} // namespace zorbel
