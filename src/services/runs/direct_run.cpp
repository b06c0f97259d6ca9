#include "services/runs/direct_run.h"

#include <QDebug>
#include <QFileInfo>

#include "core/file_names.h"
#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/http/chunked_download_engine.h"
#include "media/flv_joiner.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/runs/gdrive_resolver.h"
#include "services/runs/youtube_join.h"
#include "services/runs/youtube_run.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace zorbel {

namespace {

// The path with the extension of its file name made ".mp4".
QString mp4Path(const QString &path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    if (suffix.compare(QLatin1String("mp4"), Qt::CaseInsensitive) == 0) return path;
    const QString stem = suffix.isEmpty() ? path : path.left(path.size() - suffix.size() - 1);
    return stem + QStringLiteral(".mp4");
}

} // namespace

Stream<RunEvent> DirectRun::start(EngineParts parts, RunSnapshot snapshot, RunServices services) {
    return runs::streamOf([&](RunReport report) { return run(parts, snapshot, services, std::move(report)); });
}

QCoro::Task<void> DirectRun::run(EngineParts parts, RunSnapshot task, RunServices services, RunReport report) {
    const QString outputPath = task.outputPath;
    QString url = task.url;
    std::optional<QString> cookie = task.cookie;

    // A Drive link is resolved afresh at every run; when it cannot be, the stored values stay.
    const std::optional<QString> driveId = GDriveResolver::extractGoogleDriveId(url);
    if (driveId) {
        co_await parts.cookies.ensureOpen();
        auto resolving = GDriveResolver::resolveGDrive(*driveId, parts.cookies.forUrl(task.url));
        if (const auto resolved = co_await std::move(resolving)) {
            url = resolved->url;
            cookie = resolved->cookie;
        }
        // Cancelled (or retried) while the link was resolved: no transfer that nobody would stop.
        if (services.left()) co_return;
    }

    if (task.partUrls.size() > 1 && !driveId) {
        auto joining = runParts(parts, task, services.claimPath(outputPath), cookie, services, report);
        co_await std::move(joining);
        co_return;
    }

    if (task.audioUrl && !driveId) {
        // A site video whose sound comes apart: both fetched and joined into the one MP4, as a
        // YouTube run joins its streams.
        const QString finalPath = services.claimPath(mp4Path(outputPath));
        auto joining = YouTubeRun::runJoined(parts, task, url, 0, *task.audioUrl, 0, finalPath, cookie, task.connections,
                                             services, report);
        co_await std::move(joining);
        co_return;
    }

    std::optional<qint64> knownSize;
    if (!driveId) knownSize = task.knownSize;

    DirectDownloadRequest request;
    request.url = url;
    request.outputPath = outputPath;
    request.taskId = task.taskId;
    request.connections = task.connections;
    request.cookie = cookie;
    request.knownSize = knownSize;
    request.preserveName = task.preserveName;
    request.refererHeader = task.referer;
    // The place of the finished file is claimed at the moment it is taken, against every other
    // task's reservation and claim and the files on disk, and recorded before the file is moved
    // there: after a crash between the two the next start finds the file where the record says.
    request.claimPath = services.claimFinishedPath;
    Stream<DownloadProgress> stream = parts.direct.download(request);

    std::optional<QString> namedPath;
    // A failure event is rethrown by next() and passed on to the provider unchanged.
    while (std::optional<DownloadProgress> event = co_await stream.next()) {
        if (services.left()) {
            stream.cancel();
            co_return;
        }
        if (event->filePath) namedPath = event->filePath;
        report(RunEvent::ofTransfer(*event, true));
    }

    if (services.left()) co_return;
    RunOutcome outcome;
    outcome.setsFile = true;
    if (namedPath)
        outcome.filePath = namedPath;
    else if (QFileInfo(outputPath).isFile())
        outcome.filePath = outputPath;
    report(RunEvent::finished(outcome));
}

QCoro::Task<void> DirectRun::runParts(EngineParts parts, RunSnapshot task, QString finalPath,
                                      std::optional<QString> cookie, RunServices services, RunReport report) {
    const QStringList urls = task.partUrls;
    QStringList partPaths;
    for (qsizetype i = 0; i < urls.size(); ++i) partPaths << finalPath + QStringLiteral(".%1.part").arg(i + 1);
    const double share = 92.0 / double(urls.size());

    bool joined = false;
    std::exception_ptr failure;
    try {
        // The parts fetched so far, on disk: the task shows their sum with the one under way.
        qint64 before = 0;
        QStringList fetched;
        for (qsizetype i = 0; i < urls.size(); ++i) {
            auto fetching = YouTubeRun::fetchShownPart(
                parts, task, urls[i], partPaths[i], share * double(i), share * double(i + 1), 0, cookie, task.connections, services,
                report, [before](DownloadProgress &shown) {
                    const qint64 partTotal = std::max(shown.totalBytes, shown.doneBytes);
                    shown.doneBytes += before;
                    shown.totalBytes = before + partTotal;
                    shown.totalSize = compactSizeText(shown.totalBytes);
                });
            const std::optional<QString> part = co_await std::move(fetching);
            if (!part) break; // the run was left
            fetched << *part;
            before += QFileInfo(*part).size();
        }

        if (fetched.size() == urls.size() && !services.left()) {
            report(RunEvent::merging());
            const QString joiningPath = YouTubeJoin::joiningPath(finalPath);
            auto lastShown = std::make_shared<double>(92);
            auto onProgress = [lastShown, report](qint64 done, qint64 all) {
                if (all <= 0) return;
                const double value = 92.0 + double(done) / double(all) * 8.0;
                if (value - *lastShown < 0.5) return;
                *lastShown = value;
                report(RunEvent::ofProgress(std::clamp(value, 0.0, 100.0)));
            };
            std::optional<QString> placed;
            try {
                co_await FlvJoiner::join(fetched, joiningPath, services.left, onProgress);
                if (!services.left()) {
                    // Written under a temporary name and moved into place only when whole.
                    const QString at = ChunkedDownloadEngine::placeFinishedFile(joiningPath, finalPath, finalPath, {});
                    if (at == joiningPath) throw AppError(S::errDownloadFailedTry());
                    placed = at;
                }
            } catch (const FlvJoinException &e) {
                YouTubeJoin::deleteQuietly(joiningPath);
                if (!services.left()) {
                    qDebug().noquote() << QStringLiteral("parts join failed: ") + e.message();
                    throw AppError(S::errDownloadFailedTry());
                }
            } catch (...) {
                YouTubeJoin::deleteQuietly(joiningPath);
                if (!services.left()) throw;
            }
            if (!placed) YouTubeJoin::deleteQuietly(joiningPath);
            if (placed) {
                joined = true;
                RunOutcome outcome;
                outcome.setsFile = true;
                outcome.filePath = placed;
                outcome.fileBytes = QFileInfo(*placed).size();
                report(RunEvent::finished(outcome));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (joined || services.left())
        for (const QString &path : partPaths) YouTubeJoin::deleteQuietly(path);
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
