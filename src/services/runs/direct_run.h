#pragma once

// The direct run: every task that is not a YouTube task, through the direct download service (the
// segmented engine, or the HLS engine for a playlist). A Google Drive link is resolved afresh at the
// start of every run (GDriveResolver); a site's video whose sound comes apart fetches both and
// joins them as a YouTube run does. The run's interface is download_run.h's.

#include "core/stream.h"
#include "services/runs/download_run.h"

namespace zorbel {

class DirectRun {
public:
    // The run as a stream of its events.
    static Stream<RunEvent> start(RunSnapshot snapshot, RunServices services);
    // The same run telling each event to `report` as it happens.
    static QCoro::Task<void> run(RunSnapshot snapshot, RunServices services, RunReport report);
};

} // namespace zorbel
