#pragma once

// The last step of a YouTube run, after its streams' transfers: the video and audio parts joined
// into one MP4 file, or the audio taken out of a downloaded muxed MP4. Both show their progress on
// the task from 92 to 100 % with the task in the merging status, and stop when the run is left
// (the task cancelled or retried). The YouTube run calls them (youtube_run.h), and so does the
// direct run of a site's video whose sound comes apart.

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/runs/download_run.h"

namespace zorbel {

class YouTubeJoin {
public:
    // Whether the run no longer drives its task.
    using IsCancelled = std::function<bool()>;

    // Joins the parts into finalPath (written under joiningPath and moved into place when whole,
    // under the next free name when a file took finalPath meanwhile). The path of the joined file,
    // the task's file; nothing when the run was left meanwhile. A half-written MP4 never remains.
    // Parts the muxer cannot join fail with errDownloadFailedTry; other failures are passed on.
    // `duration` is the video's, in seconds, when known.
    static QCoro::Task<std::optional<QString>> joinParts(std::optional<qint64> duration, QString videoPath,
                                                         QString audioPath, QString finalPath, IsCancelled cancelled,
                                                         RunReport report);

    // Writes the audio of combinedPath to finalPath (under extractingPath until whole). When that
    // fails the video is kept under its ".mp4" name (never replacing a file) with audioExtractFailed
    // as the task's notice; nothing is thrown. The outcome for the task: its file (none when the run
    // was left), told to the screens at once.
    static QCoro::Task<RunOutcome> extractAudio(QString finalPath, QString combinedPath, IsCancelled cancelled,
                                                RunReport report);

    // The temporary names a join and an extraction write under until they are whole; the start-up
    // removes what a run that was stopped left of them.
    static QString joiningPath(const QString &finalPath);
    static QString extractingPath(const QString &finalPath);

    // Removes the segmented engine's part files for path, then path itself; every failure is ignored.
    static void deleteQuietly(const QString &path);
};

} // namespace zorbel
