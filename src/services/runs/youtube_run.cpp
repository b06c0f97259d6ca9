#include "services/runs/youtube_run.h"

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <exception>

#include "core/format.h"
#include "l10n/strings.h"
#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/runs/task_names.h"
#include "services/runs/youtube_join.h"

namespace zorbel {

namespace {

// YouTube streams are fetched in ranges of at most this size.
constexpr qint64 kYouTubeChunkBytes = 8388608; // 8 MiB

// One stream of a YouTube task into one file. YouTube streams are plain media files, never
// playlists, so they go to the segmented engine.
// YouTube streams go through the same front door as every plain URL (it also creates the folder).
Stream<DownloadProgress> startTransfer(const EngineParts &parts, DirectDownloadRequest request) {
    return parts.direct.download(std::move(request));
}

ChunkedDownloadRequest transferRequest(const RunSnapshot &task, const QString &url, const QString &path,
                                       std::optional<qint64> knownSize, const std::optional<QString> &cookie,
                                       int connections) {
    ChunkedDownloadRequest request;
    request.url = url;
    request.outputPath = path;
    request.taskId = task.taskId;
    request.connections = connections;
    // The YouTube cookie goes only to YouTube's own hosts, never to a stream host of another domain;
    // a site's task sends the Cookie and Referer its format asked for.
    if (task.type != DownloadType::youtube || YouTubeService::isYouTubeOwnHost(QUrl(url).host())) request.cookie = cookie;
    request.refererHeader = task.referer;
    if (knownSize && *knownSize > 0) request.knownSize = knownSize;
    request.maxChunkBytes = kYouTubeChunkBytes;
    request.preserveName = false;
    return request;
}

QCoro::Task<BestStreamUrls> chooseOnTheSite(EngineParts parts, QString formatSelector, bool audioOnly, QString videoId) {
    // The stored YouTube cookie goes with the stream choice and the downloads.
    co_await parts.cookies.ensureOpen();
    auto choosing = parts.youtube.getBestStreamUrls(formatSelector, audioOnly, videoId);
    co_return co_await std::move(choosing);
}

} // namespace

QString YouTubeRun::qualityLabelFor(int height) {
    if (height >= 2160) return S::bestQuality4K();
    if (height >= 720) return QString::number(height) + QStringLiteral("p HD");
    return QString::number(height) + QLatin1Char('p');
}

Stream<RunEvent> YouTubeRun::start(EngineParts parts, RunSnapshot snapshot, RunServices services) {
    return runs::streamOf([&](RunReport report) { return run(parts, snapshot, services, std::move(report)); });
}

Stream<RunEvent> YouTubeRun::startWithStreams(EngineParts parts, RunSnapshot snapshot, BestStreamUrls streams,
                                              RunServices services) {
    return runs::streamOf(
        [&](RunReport report) { return runStreams(parts, snapshot, streams, services, std::move(report)); });
}

Stream<RunEvent> YouTubeRun::startJoined(EngineParts parts, RunSnapshot snapshot, QString videoUrl, qint64 videoSize, QString audioUrl,
                                         qint64 audioSize, QString finalPath, std::optional<QString> cookie,
                                         int connections, RunServices services) {
    return runs::streamOf([&](RunReport report) {
        return runJoined(parts, snapshot, videoUrl, videoSize, audioUrl, audioSize, finalPath, cookie, connections, services,
                         std::move(report));
    });
}

QCoro::Task<void> YouTubeRun::run(EngineParts parts, RunSnapshot snapshot, RunServices services, RunReport report) {
    QCoro::Task<BestStreamUrls> choosing =
        services.chooseStreams ? services.chooseStreams(snapshot.formatSelector, snapshot.audioOnly, snapshot.videoId)
                               : chooseOnTheSite(parts, snapshot.formatSelector, snapshot.audioOnly, snapshot.videoId);
    BestStreamUrls streams = co_await std::move(choosing);
    auto running = runStreams(parts, std::move(snapshot), std::move(streams), std::move(services), std::move(report));
    co_await std::move(running);
}

QCoro::Task<void> YouTubeRun::runStreams(EngineParts parts, RunSnapshot task, BestStreamUrls streams, RunServices services,
                                         RunReport report) {
    // Cancelled or retried while the streams were chosen: no transfer is started that nobody would
    // stop, and none beside the newer run's.
    if (services.left()) co_return;

    if (streams.height && !task.audioOnly) report(RunEvent::ofQuality(qualityLabelFor(*streams.height)));

    // The extension comes from the stream's media type: it is cleaned like a name so that it can
    // never reach outside the download folder. The task's reserved path with the stream's extension; a file of that name that another task
    // holds or that is already there is never written over: the next free name is taken instead,
    // and held for this run so that no other task takes it meanwhile.
    const QString finalPath = services.claimPath(task.outputPath + QLatin1Char('.') + task_names::sanitized(streams.ext));
    const QString target = streams.extractAudio ? finalPath + QStringLiteral(".combined.part") : finalPath;
    const int connections = std::clamp(task.connections, 1, 4);
    const std::optional<QString> cookie = parts.youtube.storedCookie();

    if (streams.audioUrl) {
        auto joining = runJoined(parts, task, streams.videoUrl, streams.filesize.value_or(0), *streams.audioUrl,
                                 streams.audioFilesize.value_or(0), finalPath, cookie, connections, services, report);
        co_await std::move(joining);
        co_return;
    }

    auto progress = startTransfer(parts, transferRequest(task, streams.videoUrl, target, streams.filesize, cookie, connections));
    std::optional<QString> namedPath;
    while (auto event = co_await progress.next()) {
        if (services.left()) {
            progress.cancel();
            co_return;
        }
        if (event->filePath) namedPath = event->filePath;
        if (streams.extractAudio) {
            // The stream is only the first step: it fills 0 to 92 %, the extraction the rest, so
            // the task never reads 100 % before its audio file exists.
            DownloadProgress shown = *event;
            shown.percent = event->percent * 92.0 / 100.0;
            report(RunEvent::ofTransfer(std::move(shown), false));
        } else {
            report(RunEvent::ofTransfer(*event, false));
        }
    }
    if (services.left()) co_return;

    if (streams.extractAudio) {
        auto extracting = YouTubeJoin::extractAudio(finalPath, target, services.left, report);
        const RunOutcome outcome = co_await std::move(extracting);
        if (!services.left()) report(RunEvent::finished(outcome));
        co_return;
    }
    RunOutcome outcome;
    outcome.setsFile = true;
    if (namedPath) {
        outcome.filePath = namedPath;
    } else if (QFileInfo::exists(finalPath)) {
        outcome.filePath = finalPath;
    }
    report(RunEvent::finished(outcome));
}

QCoro::Task<void> YouTubeRun::runJoined(EngineParts parts, RunSnapshot task, QString videoUrl, qint64 videoSize, QString audioUrl,
                                        qint64 audioSize, QString finalPath, std::optional<QString> cookie,
                                        int connections, RunServices services, RunReport report) {
    const QString videoPart = finalPath + QStringLiteral(".video.part");
    const QString audioPart = finalPath + QStringLiteral(".audio.part");
    const qint64 knownVideo = std::max<qint64>(videoSize, 0);
    const qint64 knownAudio = std::max<qint64>(audioSize, 0);
    const qint64 total = knownVideo + knownAudio;
    const double split = total >= 1 ? double(knownVideo) * 92.0 / double(total) : 85.0;

    // The task shows the size of the joined file: the sum of both parts as their sizes become known
    // (a site's parts tell theirs only when their transfers start), and the file itself at the end.
    const auto showTotal = [](DownloadProgress &shown, qint64 bytes) {
        if (bytes <= 0) return;
        shown.totalBytes = bytes;
        shown.totalSize = compactSizeText(bytes);
    };

    bool joined = false;
    std::exception_ptr failure;
    try {
        auto fetchingVideo = fetchShownPart(parts, task, videoUrl, videoPart, 0, split, knownVideo, cookie, connections, services,
                                            report, [showTotal, knownVideo, knownAudio](DownloadProgress &shown) {
                                                showTotal(shown, std::max(shown.totalBytes, knownVideo) + knownAudio);
                                            });
        const std::optional<QString> video = co_await std::move(fetchingVideo);
        std::optional<QString> audio;
        if (video) {
            const qint64 videoBytes = QFileInfo(*video).size();
            auto fetchingAudio = fetchShownPart(parts, task, audioUrl, audioPart, split, 92, knownAudio, cookie, connections,
                                                services, report, [showTotal, videoBytes, knownAudio](DownloadProgress &shown) {
                                                    shown.doneBytes += videoBytes;
                                                    showTotal(shown, videoBytes + std::max(shown.totalBytes, knownAudio));
                                                });
            audio = co_await std::move(fetchingAudio);
        }
        if (video && audio) {
            auto joining = YouTubeJoin::joinParts(task.duration, *video, *audio, finalPath, services.left, report);
            const std::optional<QString> joinedPath = co_await std::move(joining);
            if (joinedPath) {
                joined = true;
                RunOutcome outcome;
                outcome.setsFile = true;
                outcome.filePath = joinedPath;
                outcome.fileBytes = QFileInfo(*joinedPath).size();
                report(RunEvent::finished(outcome));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // The parts stay for the next attempt unless the join is done or the task was cancelled.
    if (joined || services.left()) {
        YouTubeJoin::deleteQuietly(videoPart);
        YouTubeJoin::deleteQuietly(audioPart);
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> YouTubeRun::fetchPart(EngineParts parts, RunSnapshot task, QString url, QString partPath, double from,
                                                          double to, qint64 knownSize,
                                                          std::optional<qint64> totalOfBoth,
                                                          std::optional<QString> cookie, int connections,
                                                          RunServices services, RunReport report) {
    auto fetching = fetchShownPart(parts, std::move(task), std::move(url), std::move(partPath), from, to, knownSize,
                                   std::move(cookie), connections, std::move(services), std::move(report),
                                   [totalOfBoth](DownloadProgress &shown) {
                                       if (!totalOfBoth) return;
                                       shown.totalBytes = *totalOfBoth;
                                       shown.totalSize = compactSizeText(*totalOfBoth);
                                   });
    co_return co_await std::move(fetching);
}

QCoro::Task<std::optional<QString>> YouTubeRun::fetchShownPart(EngineParts parts, RunSnapshot task, QString url, QString partPath,
                                                               double from, double to, qint64 knownSize,
                                                               std::optional<QString> cookie, int connections,
                                                               RunServices services, RunReport report,
                                                               std::function<void(DownloadProgress &)> shape) {
    // A part of exactly the known size is complete: an earlier attempt fetched it already.
    if (knownSize > 0) {
        const QFileInfo part(partPath);
        if (part.exists() && part.size() == knownSize) {
            report(RunEvent::ofProgress(to));
            co_return partPath;
        }
    }
    if (services.left()) co_return std::nullopt;

    auto progress = startTransfer(parts, transferRequest(task, url, partPath, knownSize, cookie, connections));
    std::optional<QString> namedPath;
    while (auto event = co_await progress.next()) {
        if (services.left()) {
            progress.cancel();
            co_return std::nullopt;
        }
        DownloadProgress shown = *event;
        shown.percent = from + event->percent / 100.0 * (to - from);
        shape(shown);
        if (event->filePath) namedPath = event->filePath;
        report(RunEvent::ofTransfer(std::move(shown), false));
    }
    if (services.left()) co_return std::nullopt;
    co_return namedPath.value_or(partPath);
}

} // namespace zorbel
