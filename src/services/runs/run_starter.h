#pragma once

// What starts the run of a task: the provider is handed one and calls it with the task's snapshot,
// the services of the program and the report its events go to. The program's is engine(): the
// YouTube run for a YouTube task, the direct run for every other. A test hands in runs of its own
// that end as it says.

#include <qcoro/qcorotask.h>

#include "services/runs/download_run.h"

namespace zorbel {

class RunStarter {
public:
    virtual ~RunStarter() = default;

    // Runs the task to its end: ends normally with the run's outcome told to `report`, or fails with
    // the run's error.
    virtual QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report) = 0;

    // The runs of the engine (DirectRun, YouTubeRun).
    static RunStarter &engine();
};

} // namespace zorbel
