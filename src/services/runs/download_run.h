#pragma once

// A download run: what turns one queued task into its file. The runs live here, in the engine,
// beside the engines they drive: the direct run (plain, site and Drive links: direct_run.h) and the
// YouTube run (youtube_run.h, with its join and audio extraction in youtube_join.h).
//
// A run is given a snapshot of its task (RunSnapshot: the values it needs, copied when it starts)
// and the few services of the program it may use (RunServices: the file-name claims and whether the
// run still drives its task). It answers with one Stream<RunEvent>: the progress to show on the
// task, in order, then one `finished` event with the outcome, and the stream closes. A failure ends
// the stream with its error event. A run that was left (its task cancelled or retried) closes its
// stream without an outcome. A run never sees the task itself: its consumer copies each event onto
// it (runs::apply).
//
// Each run also comes as a coroutine that tells the same events to a RunReport as they happen. The
// provider follows its runs that way: a stream delivers its events a turn of the event loop later,
// and the join and the extraction must see a cancel made while the screens are told of their
// progress before they go on.

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "models/download_progress.h"
#include "models/download_task.h"

namespace zorbel {

struct BestStreamUrls;

// The task as its run sees it, taken when the run starts.
struct RunSnapshot {
    QString taskId;
    QString url;
    DownloadType type = DownloadType::http;
    // Where the file goes: the task's reserved path (a direct run), or the reserved path without an
    // extension, which the stream's extension completes (a YouTube run).
    QString outputPath;
    std::optional<QString> cookie;  // the Cookie header the task was given
    std::optional<QString> referer; // the Referer header of a site's format
    std::optional<QString> audioUrl; // a site's format whose sound comes apart
    QStringList partUrls;            // a site's format served as several files in a row
    // The size the preview learned (a plain file's), used when the link is no Drive link.
    std::optional<qint64> knownSize;
    bool preserveName = false; // a custom name: the server's name never replaces it
    int connections = 1;       // the connections per download of the settings
    // YouTube: the format asked for, audio only, the video id, its duration and the quality label
    // the task shows now.
    QString formatSelector;
    bool audioOnly = false;
    QString videoId;
    std::optional<qint64> duration; // seconds
    QString qualityLabel;
};

// How a run ends when it ends normally.
struct RunOutcome {
    bool setsFile = false;           // false: the task's file stays as it is
    std::optional<QString> filePath; // with setsFile: the finished file, or none
    std::optional<double> progress;  // the task's progress at the end, when the run sets it
    std::optional<QString> notice;   // a notice for the task (a video kept instead of its audio)
    // The size of the file on disk, shown as the task's size, where the run made the file itself (a
    // join, an extraction) and its transfers' sizes are not the file's.
    std::optional<qint64> fileBytes;
    bool announce = false;           // the change is told to the screens at once
};

// One thing a run tells its task.
struct RunEvent {
    enum class Kind {
        transfer, // a transfer's event, its percent already in the task's range: progress, speed,
                  // ETA and size (and, with withChunks, the chunks' progress) go to the task
        progress, // the task's progress alone (a part found whole, the join, the extraction)
        merging,  // the transfers are done: the task is merging, without speed and ETA
        quality,  // the quality label of the streams the run was given
        finished, // the outcome: the last event
    };
    Kind kind = Kind::transfer;
    DownloadProgress transfer;
    bool withChunks = false;
    double progress = 0;
    QString qualityLabel;
    RunOutcome outcome;

    static RunEvent ofTransfer(DownloadProgress event, bool withChunks);
    static RunEvent ofProgress(double progress);
    static RunEvent merging();
    static RunEvent ofQuality(QString label);
    static RunEvent finished(RunOutcome outcome);
};

// What the program hands a run.
struct RunServices {
    // Whether the run no longer drives its task (the task was cancelled, or a retry took it over).
    std::function<bool()> left;
    // `wanted`, or the next free name, held for the task until its run ends: no other task's
    // reservation or claim, no file already there.
    std::function<QString(const QString &wanted)> claimPath;
    // The same for the place of the finished file, claimed at the moment the engine takes it (a
    // folder of that name counts as taken too) and recorded before the file is moved there.
    std::function<QString(const QString &wanted)> claimFinishedPath;
    // The stream choice of a YouTube run; empty: the YouTube service's, with the stored cookie.
    std::function<QCoro::Task<BestStreamUrls>(QString formatSelector, bool audioOnly, QString videoId)> chooseStreams;
};

// How a run's steps tell their events: pushed onto the run's stream, or (a step called alone)
// copied onto the task at once.
using RunReport = std::function<void(RunEvent)>;

namespace runs {

// The run's stream: `start` is called at once with the report that feeds it; the stream closes when
// the task it returns ends, or carries that task's failure.
Stream<RunEvent> streamOf(const std::function<QCoro::Task<void>(RunReport)> &start);

// Copies one event of a run onto its task, as the provider does; true when the screens are to be
// told of it.
bool apply(DownloadTask &task, const RunEvent &event);

} // namespace runs

} // namespace zorbel
