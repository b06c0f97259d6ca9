#pragma once

// The direct run: every task that is not a YouTube task, through the direct download service (the
// segmented engine, or the HLS engine for a playlist). A Google Drive link is resolved afresh at the
// start of every run (GDriveResolver); a site's video whose sound comes apart fetches both and
// joins them as a YouTube run does; a site's video served as several FLV files in a row fetches
// each in order and joins them into one (FlvJoiner). The run's interface is download_run.h's.

#include "core/stream.h"
#include "services/runs/download_run.h"
#include "services/runs/engine_parts.h"

namespace zorbel {

class DirectRun {
public:
    // The run as a stream of its events, on the engine parts it is handed.
    static Stream<RunEvent> start(EngineParts parts, RunSnapshot snapshot, RunServices services);
    // The same run telling each event to `report` as it happens.
    static QCoro::Task<void> run(EngineParts parts, RunSnapshot snapshot, RunServices services, RunReport report);
    // The parts of a video served as several files, fetched one after the other into
    // "<file>.<n>.part" (their progress fills 0 to 92 % of the task's, in equal shares; the task
    // shows the sum of their sizes as they become known), then joined into finalPath (92 to 100 %,
    // merging). The parts stay for the next attempt unless the join is done or the task was left.
    static QCoro::Task<void> runParts(EngineParts parts, RunSnapshot snapshot, QString finalPath,
                                      std::optional<QString> cookie, RunServices services, RunReport report);
};

} // namespace zorbel
