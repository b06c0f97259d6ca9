/*
 * Finishes a YouTube download by joining two parts into an MP4 or by taking the audio out of a
 * muxed one. Both coroutines first mark the task as merging, then await the muxer or extractor,
 * whose callback moves the progress from 92 towards 100. The callback's state sits behind a
 * shared_ptr, so copies of the callback go on from the same value. Leftover files are removed only
 * after the awaited work has ended.
 */
#include "providers/youtube_join.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "core/file_names.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/chunked_download_engine.h"
#include "services/m4a_extractor.h"
#include "services/mp4_muxer.h"

namespace zorbel {

namespace {

// The path with the extension of its file name replaced by ".mp4" (a leading "." of the whole path
// is no extension).
QString mp4PathFor(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A dot counts only after the last slash: "/v/clip.m4a" gives "/v/clip.mp4", while "/a.b/clip"
    // gives "/a.b/clip.mp4".
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 && dot > slash ? path.left(dot) : path;
    return stem + QStringLiteral(".mp4");
}

} // namespace

QCoro::Task<bool> YouTubeJoin::joinParts(std::shared_ptr<DownloadTask> task, QString videoPath, QString audioPath,
                                         QString finalPath, IsCancelled cancelled, OnChanged changed) {
    task->status = DownloadStatus::merging;
    task->speed.clear();
    task->eta.clear();
    changed();

    std::optional<std::chrono::microseconds> duration;
    if (task->info.duration) duration = std::chrono::seconds(*task->info.duration);
    auto lastShown = std::make_shared<double>(92);
    auto onProgress = [task, lastShown, changed](qint64 done, qint64 all) {
        if (all <= 0) return;
        const double value = 92.0 + double(done) / double(all) * 8.0;
        // Steps under half a point are not shown. Counting from 92, the first one shown is 92.5,
        // reached when 1/16 of the work is done.
        if (value - *lastShown < 0.5) return;
        *lastShown = value;
        task->progress = std::clamp(value, 0.0, 100.0);
        changed();
    };

    bool joined = false;
    // The failure is held here so that the unfinished file is deleted before the exception leaves.
    std::exception_ptr failure;
    try {
        co_await Mp4Muxer::mux(videoPath, audioPath, finalPath, duration, cancelled, onProgress);
        // A run left during the join counts as not joined even when the muxer returned normally,
        // so its output is deleted below.
        if (!cancelled()) {
            joined = true;
            if (QFileInfo::exists(finalPath)) task->filePath = finalPath;
            else task->filePath.reset();
        }
    } catch (const Mp4MuxException &) {
        if (!cancelled()) failure = std::make_exception_ptr(AppError(S::errDownloadFailedTry()));
    } catch (...) {
        if (!cancelled()) failure = std::current_exception();
    }

    // A half-written MP4 never remains.
    if (!joined) deleteQuietly(finalPath);
    if (failure) std::rethrow_exception(failure);
    co_return joined;
}

QCoro::Task<void> YouTubeJoin::extractAudio(std::shared_ptr<DownloadTask> task, QString finalPath, QString combinedPath,
                                            IsCancelled cancelled, OnChanged changed) {
    task->status = DownloadStatus::merging;
    task->speed.clear();
    task->eta.clear();
    changed();

    struct Shown {
        bool begun = false;
        // Starting from 0 rather than 92 lets the first report with a known total through, even at
        // 0 bytes done.
        double last = 0;
    };
    auto shown = std::make_shared<Shown>();
    auto onProgress = [task, shown, changed](qint64 done, qint64 all) {
        shown->begun = true;
        if (all <= 0) return;
        const double value = 92.0 + double(done) / double(all) * 8.0;
        if (value - shown->last < 0.5) return;
        shown->last = value;
        task->progress = value;
        changed();
    };

    bool extracted = false;
    try {
        co_await M4aExtractor::extract(combinedPath, finalPath, cancelled, onProgress);
        extracted = true;
        task->filePath = finalPath;
        task->progress = 100;
        qDebug().noquote() << QStringLiteral("yt audio extracted to ") + finalPath;
    } catch (...) {
        // For a run that was left, the failure is dropped and the muxed file is deleted below.
        if (!cancelled()) {
            qDebug().noquote() << QStringLiteral("yt audio extraction failed, keeping the video: ") +
                                      errorText(std::current_exception());
            // The video keeps its name under ".mp4"; an existing file of that name is never replaced.
            const QString videoPath = mp4PathFor(finalPath);
            if (file_names::renameNoReplace(combinedPath, videoPath)) {
                task->filePath = videoPath;
                task->errorMessage = S::audioExtractFailed();
            } else if (QFileInfo::exists(combinedPath)) {
                // The rename did not happen but the video is still there, so the task points to it
                // under its present name.
                task->filePath = combinedPath;
            } else {
                task->filePath.reset();
            }
        }
    }

    // Without a progress report the extractor is not taken to have begun, and whatever lies at
    // finalPath stays.
    if (shown->begun && !extracted) deleteQuietly(finalPath);
    if (extracted || cancelled()) deleteQuietly(combinedPath);
    changed();
}

void YouTubeJoin::deleteQuietly(const QString &path) {
    // Exceptions stop here, so a cleanup cannot replace the result or the failure its caller is
    // about to report.
    try {
        ChunkedDownloadEngine::cleanupPartFiles(path);
        if (QFileInfo::exists(path)) QFile::remove(path);
    } catch (...) {
    }
}

} // namespace zorbel
