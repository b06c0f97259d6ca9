/*
 * Packs what a run reports into tagged events, carries them over a stream, and copies each onto
 * its task. A run's coroutine calls the report made in streamOf, which pushes into the controller,
 * while feed waits for the coroutine's end and turns it into a close or an error. On the
 * consumer's side apply changes the task and answers whether the screens need telling.
 */
#include "services/runs/download_run.h"

#include <exception>

#include "core/async.h"
#include "core/format.h"

namespace zorbel {

RunEvent RunEvent::ofTransfer(DownloadProgress event, bool withChunks) {
    RunEvent e;
    e.kind = Kind::transfer;
    e.transfer = std::move(event);
    e.withChunks = withChunks;
    return e;
}

RunEvent RunEvent::ofProgress(double progress) {
    RunEvent e;
    e.kind = Kind::progress;
    e.progress = progress;
    return e;
}

RunEvent RunEvent::merging() {
    RunEvent e;
    e.kind = Kind::merging;
    return e;
}

RunEvent RunEvent::ofQuality(QString label) {
    RunEvent e;
    e.kind = Kind::quality;
    e.qualityLabel = std::move(label);
    return e;
}

RunEvent RunEvent::finished(RunOutcome outcome) {
    RunEvent e;
    e.kind = Kind::finished;
    e.outcome = std::move(outcome);
    return e;
}

namespace runs {

namespace {

// Both parameters are taken by value, so the coroutine frame keeps them alive after streamOf has
// returned.
QCoro::Task<void> feed(QCoro::Task<void> body, StreamController<RunEvent> out) {
    try {
        co_await std::move(body);
    } catch (...) {
        out.addError(std::current_exception());
        co_return;
    }
    out.close();
}

} // namespace

Stream<RunEvent> streamOf(const std::function<QCoro::Task<void>(RunReport)> &start) {
    StreamController<RunEvent> out;
    Stream<RunEvent> stream = out.stream();
    // `start` is called only here, before the return, so it may capture its caller's locals by
    // reference as long as the task it returns does not use them.
    QCoro::Task<void> body = start([out](RunEvent event) mutable { out.add(std::move(event)); });
    detach(feed(std::move(body), out), QStringLiteral("download run"));
    return stream;
}

bool apply(DownloadTask &task, const RunEvent &event) {
    switch (event.kind) {
    case RunEvent::Kind::transfer:
        task.progress = event.transfer.percent;
        task.takeFigures(event.transfer);
        if (event.withChunks) task.chunkProgress = event.transfer.chunkProgress;
        return true;
    case RunEvent::Kind::progress:
        task.progress = event.progress;
        return true;
    case RunEvent::Kind::merging:
        task.status = DownloadStatus::merging;
        task.clearSpeedAndEta();
        return true;
    case RunEvent::Kind::quality:
        // An unchanged label returns false, which spares the screens a needless update.
        if (event.qualityLabel == task.qualityLabel) return false;
        task.qualityLabel = event.qualityLabel;
        return true;
    case RunEvent::Kind::finished:
        // With setsFile true and no filePath, this clears the task's file.
        if (event.outcome.setsFile) task.filePath = event.outcome.filePath;
        if (event.outcome.progress) task.progress = *event.outcome.progress;
        if (event.outcome.notice) task.errorMessage = event.outcome.notice;
        if (event.outcome.fileBytes) {
            // Replaces the size left by the transfers: after a join, their last figures need not
            // match the file on disk.
            task.totalBytes = *event.outcome.fileBytes;
            task.totalSize = compactSizeText(*event.outcome.fileBytes);
        }
        return event.outcome.announce;
    }
    return false;
}

} // namespace runs

} // namespace zorbel
