#include "services/runs/youtube_join.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "core/file_names.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/http/chunked_download_engine.h"
#include "media/m4a_extractor.h"
#include "media/mp4_muxer.h"

namespace zorbel {

namespace {

// The path with the extension of its file name replaced by ".mp4" (a leading "." of the whole path
// is no extension).
QString mp4PathFor(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 && dot > slash ? path.left(dot) : path;
    return stem + QStringLiteral(".mp4");
}

// Moves a finished output from its temporary name to finalPath, or to the next free name when a
// file appeared there meanwhile; never over a file. The path it now has, or none when it could
// not be moved.
std::optional<QString> place(const QString &temporaryPath, const QString &finalPath) {
    const QString placed = ChunkedDownloadEngine::placeFinishedFile(temporaryPath, finalPath, finalPath, {});
    if (placed == temporaryPath) return std::nullopt;
    return placed;
}

} // namespace

QString YouTubeJoin::joiningPath(const QString &finalPath) { return finalPath + QStringLiteral(".joined.part"); }

QString YouTubeJoin::extractingPath(const QString &finalPath) { return finalPath + QStringLiteral(".extract.part"); }

QCoro::Task<std::optional<QString>> YouTubeJoin::joinParts(std::optional<qint64> videoDuration, QString videoPath,
                                                           QString audioPath, QString finalPath, IsCancelled cancelled,
                                                           RunReport report) {
    report(RunEvent::merging());

    std::optional<std::chrono::microseconds> duration;
    if (videoDuration) duration = std::chrono::seconds(*videoDuration);
    auto lastShown = std::make_shared<double>(92);
    auto onProgress = [lastShown, report](qint64 done, qint64 all) {
        if (all <= 0) return;
        const double value = 92.0 + double(done) / double(all) * 8.0;
        if (value - *lastShown < 0.5) return;
        *lastShown = value;
        report(RunEvent::ofProgress(std::clamp(value, 0.0, 100.0)));
    };

    // Written under a temporary name and moved into place only when whole: a run stopped halfway
    // (a crash, a kill, a full disk) never leaves a truncated MP4 under the final name, which
    // players would show at full length.
    const QString joiningPath = YouTubeJoin::joiningPath(finalPath);
    bool joined = false;
    std::optional<QString> joinedPath;
    std::exception_ptr failure;
    try {
        co_await Mp4Muxer::mux(videoPath, audioPath, joiningPath, duration, cancelled, onProgress);
        if (!cancelled()) {
            const std::optional<QString> placed = place(joiningPath, finalPath);
            if (!placed) throw AppError(S::errDownloadFailedTry());
            joined = true;
            joinedPath = *placed;
        }
    } catch (const Mp4MuxException &) {
        if (!cancelled()) failure = std::make_exception_ptr(AppError(S::errDownloadFailedTry()));
    } catch (...) {
        if (!cancelled()) failure = std::current_exception();
    }

    // A half-written MP4 never remains.
    if (!joined) deleteQuietly(joiningPath);
    if (failure) std::rethrow_exception(failure);
    co_return joinedPath;
}

QCoro::Task<RunOutcome> YouTubeJoin::extractAudio(QString finalPath, QString combinedPath, IsCancelled cancelled,
                                                  RunReport report) {
    report(RunEvent::merging());

    auto lastShown = std::make_shared<double>(0);
    auto onProgress = [lastShown, report](qint64 done, qint64 all) {
        if (all <= 0) return;
        const double value = 92.0 + double(done) / double(all) * 8.0;
        if (value - *lastShown < 0.5) return;
        *lastShown = value;
        report(RunEvent::ofProgress(value));
    };
    RunOutcome outcome;
    outcome.announce = true;

    // Written under a temporary name and moved into place only when whole, as a join is.
    const QString extractingPath = YouTubeJoin::extractingPath(finalPath);
    bool extracted = false;
    try {
        co_await M4aExtractor::extract(combinedPath, extractingPath, cancelled, onProgress);
        if (cancelled()) throw AppError(S::errDownloadFailedTry());
        const std::optional<QString> placed = place(extractingPath, finalPath);
        if (!placed) throw AppError(S::errDownloadFailedTry());
        extracted = true;
        outcome.setsFile = true;
        outcome.filePath = *placed;
        outcome.fileBytes = QFileInfo(*placed).size();
        outcome.progress = 100;
        qDebug().noquote() << QStringLiteral("yt audio extracted to ") + *placed;
    } catch (...) {
        if (!cancelled()) {
            qDebug().noquote() << QStringLiteral("yt audio extraction failed, keeping the video: ") +
                                      errorText(std::current_exception());
            // The video keeps its name under ".mp4"; an existing file of that name is never replaced.
            const QString videoPath = mp4PathFor(finalPath);
            outcome.setsFile = true;
            if (file_names::renameNoReplace(combinedPath, videoPath)) {
                outcome.filePath = videoPath;
                outcome.notice = S::audioExtractFailed();
            } else if (QFileInfo::exists(combinedPath)) {
                outcome.filePath = combinedPath;
            } else {
                outcome.filePath.reset();
            }
        }
    }

    if (!extracted) deleteQuietly(extractingPath);
    if (extracted || cancelled()) deleteQuietly(combinedPath);
    co_return outcome;
}

void YouTubeJoin::deleteQuietly(const QString &path) {
    try {
        ChunkedDownloadEngine::cleanupPartFiles(path);
        if (QFileInfo::exists(path)) QFile::remove(path);
    } catch (...) {
    }
}

} // namespace zorbel
