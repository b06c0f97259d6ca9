#include "providers/download_provider.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <exception>

#include "core/format.h"
#include "providers/queue_manager.h"
#include "providers/youtube_join.h"
#include "services/chunked_download_engine.h"
#include "services/direct_download_service.h"
#include "services/cookie_store.h"
#include "services/youtube_service.h"

namespace zorbel {

namespace {

// YouTube streams are fetched in ranges of at most this size.
constexpr qint64 kYouTubeChunkBytes = 8388608; // 8 MiB

// One stream of a YouTube task into one file. YouTube streams are plain media files, never
// playlists, so they go to the segmented engine.
// YouTube streams go through the same front door as every plain URL (it also creates the folder).
Stream<DownloadProgress> startTransfer(DirectDownloadRequest request) {
    return DirectDownloadService::instance().download(std::move(request));
}

ChunkedDownloadRequest transferRequest(const DownloadTask &task, const QString &url, const QString &path,
                                       std::optional<qint64> knownSize, const std::optional<QString> &cookie,
                                       int connections) {
    ChunkedDownloadRequest request;
    request.url = url;
    request.outputPath = path;
    request.taskId = task.id;
    request.connections = connections;
    // The YouTube cookie goes only to YouTube's own hosts, never to a stream host of another domain;
    // a site's task sends the Cookie and Referer its format asked for.
    if (task.type != DownloadType::youtube || YouTubeService::isYouTubeOwnHost(QUrl(url).host())) request.cookie = cookie;
    request.refererHeader = task.refererHeader;
    if (knownSize && *knownSize > 0) request.knownSize = knownSize;
    request.maxChunkBytes = kYouTubeChunkBytes;
    request.preserveName = false;
    return request;
}

QString qualityLabelFor(int height) {
    if (height >= 2160) return S::bestQuality4K();
    if (height >= 720) return QString::number(height) + QStringLiteral("p HD");
    return QString::number(height) + QLatin1Char('p');
}


} // namespace

QCoro::Task<void> DownloadProvider::_runYouTubeDownload(std::shared_ptr<DownloadTask> task) {
    const quint64 run = task->runToken;
    // The stored YouTube cookie goes with the stream choice and the downloads.
    co_await CookieStore::instance().ensureOpen();
    auto choosing = YouTubeService::instance().getBestStreamUrls(task->formatSelector, task->isAudioOnly, task->info.id);
    BestStreamUrls streams = co_await std::move(choosing);
    auto running = _runYouTubeStreams(task, std::move(streams), run);
    co_await std::move(running);
}

QCoro::Task<void> DownloadProvider::_runYouTubeStreams(std::shared_ptr<DownloadTask> task, BestStreamUrls streams,
                                                       std::optional<quint64> runNumber) {
    const quint64 run = runNumber.value_or(task->runToken);
    // Cancelled or retried while the streams were chosen: no transfer is started that nobody would
    // stop, and none beside the newer run's.
    if (_runLeft(*task, run)) co_return;

    if (streams.height && !task->isAudioOnly) {
        const QString label = qualityLabelFor(*streams.height);
        if (label != task->qualityLabel) {
            task->qualityLabel = label;
            notifyListeners();
        }
    }

    // The extension comes from the stream's media type: it is cleaned like a name so that it can
    // never reach outside the download folder. The task's reserved path with the stream's extension; a file of that name that another task
    // holds or that is already there is never written over: the next free name is taken instead,
    // and held for this run so that no other task takes it meanwhile.
    QString base = task->outputPath.value_or(QString());
    if (base.isEmpty()) {
        QString name = _sanitize(task->customName.value_or(task->info.title));
        if (name.isEmpty()) name = QStringLiteral("_");
        base = QDir(_taskOutputDir(*task)).filePath(name);
    }
    const QString finalPath = _claimPath(*task, base + QLatin1Char('.') + _sanitize(streams.ext));
    const QString target = streams.extractAudio ? finalPath + QStringLiteral(".combined.part") : finalPath;
    const int connections = std::clamp(effectiveConnections(), 1, 4);
    const std::optional<QString> cookie = YouTubeService::_youtubeCookie();

    if (streams.audioUrl) {
        co_await _runYouTubeJoined(task, streams.videoUrl, streams.filesize.value_or(0), *streams.audioUrl,
                                   streams.audioFilesize.value_or(0), finalPath, cookie, connections, run);
        co_return;
    }

    auto progress = startTransfer(transferRequest(*task, streams.videoUrl, target, streams.filesize, cookie, connections));
    std::optional<QString> namedPath;
    while (auto event = co_await progress.next()) {
        if (_runLeft(*task, run)) {
            progress.cancel();
            co_return;
        }
        task->progress = event->percent;
        task->takeFigures(*event);
        if (event->filePath) namedPath = event->filePath;
        _addSpeedSample(*task, task->speedBytes);
        _syncForegroundService();
        notifyListeners();
    }
    if (_runLeft(*task, run)) co_return;

    if (streams.extractAudio) {
        co_await _extractAudio(task, finalPath, target, run);
    } else if (namedPath) {
        task->filePath = namedPath;
    } else if (QFileInfo::exists(finalPath)) {
        task->filePath = finalPath;
    } else {
        task->filePath.reset();
    }
}

QCoro::Task<void> DownloadProvider::_runYouTubeJoined(std::shared_ptr<DownloadTask> task, QString videoUrl,
                                                      qint64 videoSize, QString audioUrl, qint64 audioSize,
                                                      QString finalPath, std::optional<QString> cookie,
                                                      int connections, quint64 run) {
    const QString videoPart = finalPath + QStringLiteral(".video.part");
    const QString audioPart = finalPath + QStringLiteral(".audio.part");
    const qint64 total = videoSize + std::max<qint64>(audioSize, 0);
    const double split = total >= 1 ? double(videoSize) * 92.0 / double(total) : 85.0;
    const std::optional<qint64> totalOfBoth = total >= 1 ? std::optional<qint64>(total) : std::nullopt;

    bool joined = false;
    std::exception_ptr failure;
    try {
        const auto video = co_await _fetchPart(task, videoUrl, videoPart, 0, split, videoSize, totalOfBoth, cookie, connections, run);
        std::optional<QString> audio;
        if (video) audio = co_await _fetchPart(task, audioUrl, audioPart, split, 92, audioSize, totalOfBoth, cookie, connections, run);
        if (video && audio) {
            auto joining = YouTubeJoin::joinParts(task, *video, *audio, finalPath, [task, run] { return _runLeft(*task, run); },
                                                  [this] { notifyListeners(); });
            joined = co_await std::move(joining);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // The parts stay for the next attempt unless the join is done or the task was cancelled.
    if (joined || _runLeft(*task, run)) {
        _deleteQuietly(videoPart);
        _deleteQuietly(audioPart);
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> DownloadProvider::_fetchPart(std::shared_ptr<DownloadTask> task, QString url,
                                                                 QString partPath, double from, double to,
                                                                 qint64 knownSize, std::optional<qint64> totalOfBoth,
                                                                 std::optional<QString> cookie, int connections,
                                                                 quint64 run) {
    // A part of exactly the known size is complete: an earlier attempt fetched it already.
    if (knownSize > 0) {
        const QFileInfo part(partPath);
        if (part.exists() && part.size() == knownSize) {
            task->progress = to;
            notifyListeners();
            co_return partPath;
        }
    }
    if (_runLeft(*task, run)) co_return std::nullopt;

    auto progress = startTransfer(transferRequest(*task, url, partPath, knownSize, cookie, connections));
    std::optional<QString> namedPath;
    while (auto event = co_await progress.next()) {
        if (_runLeft(*task, run)) {
            progress.cancel();
            co_return std::nullopt;
        }
        task->progress = from + event->percent / 100.0 * (to - from);
        task->takeFigures(*event);
        if (totalOfBoth) {
            task->totalBytes = *totalOfBoth;
            task->totalSize = compactSizeText(*totalOfBoth);
        }
        if (event->filePath) namedPath = event->filePath;
        _addSpeedSample(*task, task->speedBytes);
        _syncForegroundService();
        notifyListeners();
    }
    if (_runLeft(*task, run)) co_return std::nullopt;
    co_return namedPath.value_or(partPath);
}

QCoro::Task<void> DownloadProvider::_extractAudio(std::shared_ptr<DownloadTask> task, QString finalPath,
                                                  QString combinedPath, quint64 run) {
    auto extracting = YouTubeJoin::extractAudio(task, std::move(finalPath), std::move(combinedPath),
                                                [task, run] { return _runLeft(*task, run); }, [this] { notifyListeners(); });
    co_await std::move(extracting);
}

void DownloadProvider::_deleteQuietly(const QString &path) { YouTubeJoin::deleteQuietly(path); }

} // namespace zorbel
