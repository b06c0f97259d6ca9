#pragma once

// The YouTube run: from the stream choice to the finished file. The YouTube service chooses the
// streams for the task (a BestStreamUrls record); the run then takes one of three roads: one stream
// downloaded straight into the final file; a video and an audio stream downloaded as two parts and
// joined into one MP4 (YouTubeJoin::joinParts); or a muxed MP4 downloaded whole, whose audio
// becomes the file (YouTubeJoin::extractAudio). Every transfer goes through the direct download
// service. The run's interface is download_run.h's; the parts it drives are handed to each step
// (EngineParts).

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "services/runs/download_run.h"
#include "services/runs/engine_parts.h"
#include "services/youtube_service.h"

namespace zorbel {

class YouTubeRun {
public:
    // The run of a YouTube task: the streams chosen (RunServices::chooseStreams, or the YouTube
    // service with the stored cookie), then their run.
    static Stream<RunEvent> start(EngineParts parts, RunSnapshot snapshot, RunServices services);
    // The run of streams already chosen.
    static Stream<RunEvent> startWithStreams(EngineParts parts, RunSnapshot snapshot, BestStreamUrls streams,
                                             RunServices services);
    // A video and an audio stream fetched as two parts and joined into finalPath (also the road of
    // a site's video whose sound comes apart).
    static Stream<RunEvent> startJoined(EngineParts parts, RunSnapshot snapshot, QString videoUrl, qint64 videoSize,
                                        QString audioUrl, qint64 audioSize, QString finalPath,
                                        std::optional<QString> cookie, int connections, RunServices services);

    // ---- the same runs and their steps, each telling its events to `report` as they happen -----
    static QCoro::Task<void> run(EngineParts parts, RunSnapshot snapshot, RunServices services, RunReport report);
    static QCoro::Task<void> runStreams(EngineParts parts, RunSnapshot snapshot, BestStreamUrls streams,
                                        RunServices services, RunReport report);
    static QCoro::Task<void> runJoined(EngineParts parts, RunSnapshot snapshot, QString videoUrl, qint64 videoSize,
                                       QString audioUrl, qint64 audioSize, QString finalPath,
                                       std::optional<QString> cookie, int connections, RunServices services,
                                       RunReport report);
    // The path of the finished part, or nothing when the run was left. The part's progress fills
    // from..to of the task's; totalOfBoth, when known, is the size shown.
    static QCoro::Task<std::optional<QString>> fetchPart(EngineParts parts, RunSnapshot snapshot, QString url,
                                                         QString partPath, double from, double to, qint64 knownSize,
                                                         std::optional<qint64> totalOfBoth,
                                                         std::optional<QString> cookie, int connections,
                                                         RunServices services, RunReport report);
    // The same, each event of the transfer shaped by `shape` (its percent already in from..to)
    // before it is told.
    static QCoro::Task<std::optional<QString>> fetchShownPart(EngineParts parts, RunSnapshot snapshot, QString url,
                                                              QString partPath, double from, double to, qint64 knownSize,
                                                              std::optional<QString> cookie, int connections,
                                                              RunServices services, RunReport report,
                                                              std::function<void(DownloadProgress &)> shape);
    // The quality label of a video height ("720p HD", ...).
    static QString qualityLabelFor(int height);
};

} // namespace zorbel
