#pragma once

// The last step of a YouTube run, after its streams' transfers: the video and audio parts joined
// into one MP4 file, or the audio taken out of a downloaded muxed MP4. Both show their progress on
// the task from 92 to 100 % with the task in the merging status, and stop when the run is left
// (the task cancelled or retried). The download provider calls them from its YouTube run.

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "models/download_task.h"

namespace zorbel {

class YouTubeJoin {
public:
    // Whether the run no longer drives its task.
    using IsCancelled = std::function<bool()>;
    // Told after every change of the task.
    using OnChanged = std::function<void()>;

    // Joins the parts into finalPath (written under joiningPath and moved into place when whole,
    // under the next free name when a file took finalPath meanwhile) and records it as the task's
    // file. True when the file is joined; false when the run was left meanwhile. A half-written MP4
    // never remains. Parts the
    // muxer cannot join fail with errDownloadFailedTry; other failures are passed on.
    static QCoro::Task<bool> joinParts(std::shared_ptr<DownloadTask> task, QString videoPath, QString audioPath,
                                       QString finalPath, IsCancelled cancelled, OnChanged changed);

    // Writes the audio of combinedPath to finalPath (under extractingPath until whole). When that fails the video is kept under its
    // ".mp4" name (never replacing a file) with audioExtractFailed as the task's notice; nothing is
    // thrown.
    static QCoro::Task<void> extractAudio(std::shared_ptr<DownloadTask> task, QString finalPath,
                                          QString combinedPath, IsCancelled cancelled, OnChanged changed);

    // The temporary names a join and an extraction write under until they are whole; the start-up
    // removes what a run that was stopped left of them.
    static QString joiningPath(const QString &finalPath);
    static QString extractingPath(const QString &finalPath);

    // Removes the segmented engine's part files for path, then path itself; every failure is ignored.
    static void deleteQuietly(const QString &path);
};

} // namespace zorbel
