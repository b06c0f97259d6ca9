#include "providers/download_provider.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

#include "core/async.h"
#include "core/clock.h"
#include "core/app_error.h"
#include "models/retry_policy.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"

namespace zorbel {

namespace {

constexpr std::chrono::seconds kScheduleCheckPeriod{30};

} // namespace

int DownloadProvider::effectiveMaxConcurrent() const { return int(settings->maxConcurrent); }

int DownloadProvider::effectiveConnections() const { return int(settings->connectionsPerDownload); }

int DownloadProvider::activeCount() const { return queue->activeCount(); }

void DownloadProvider::_processQueue() {
    if (!ready) return;

    // Queued tasks in list order (newest first), then by priority; equal priorities keep list order.
    QList<std::shared_ptr<DownloadTask>> waiting;
    for (const auto &task : queue->tasks) {
        // A task paused when the list was last written waits for the user's resume.
        if (task->status == DownloadStatus::queued && !task->isPaused) waiting << task;
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const auto &a, const auto &b) { return a->priority < b->priority; });

    for (const auto &task : waiting) {
        // A run may end before it first waits and run the queue itself: the free slots and the
        // task's status are read afresh for each task (without such a nested run this is the same
        // as counting the free slots once and lowering the count per start).
        if (effectiveMaxConcurrent() - activeCount() < 1) break;
        if (task->status != DownloadStatus::queued || task->isPaused || _liveRuns.contains(task.get())) continue;
        task->status = DownloadStatus::downloading;
        detach(_executeDownload(task), QStringLiteral("DownloadProvider._executeDownload"));
    }

    _syncForegroundService();
    notifyListeners();
}

QCoro::Task<void> DownloadProvider::_executeDownload(std::shared_ptr<DownloadTask> task) {
    const QPointer<DownloadProvider> alive(this);
    const quint64 run = ++_runCounter;
    task->runToken = run;
    _liveRuns.insert(task.get());
    std::exception_ptr failure;
    try {
        if (task->type == DownloadType::youtube) co_await _runYouTubeDownload(task);
        else co_await _runDirectDownload(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    _liveRuns.remove(task.get());
    _releaseClaims(*task);
    if (task->runToken != run) {
        // Cancelled, and perhaps retried since: the end of this run is not the task's. A retry
        // waiting for this run's end starts now.
        _processQueue();
        co_return;
    }

    if (!failure) {
        if (task->status != DownloadStatus::cancelled && task->status != DownloadStatus::error) {
            task->status = DownloadStatus::completed;
            // A pause that came during a step it does not hold (a join, an extraction) ends here:
            // the file is finished.
            task->isPaused = false;
            task->progress = 100;
            task->clearSpeedAndEta();
            // Recorded at once, before the file may move into a category folder: a stop from here
            // on never downloads it again.
            history->flush(&queue->tasks);
            // The file is finished whatever happens next: a failing completion step (the toast, the
            // move into a category folder) is logged and the task stays completed instead of being
            // failed and downloaded again.
            try {
                if (_completion) co_await _completion(task);
                else co_await _onDownloadComplete(task);
            } catch (...) {
                qDebug().noquote() << QStringLiteral("DownloadProvider._onDownloadComplete: ") +
                                          errorText(std::current_exception());
            }
            if (!alive) co_return;
            history->save(&queue->tasks);
        }
    } else if (task->status != DownloadStatus::cancelled) {
        // A server that refused the file (a missing file, an expired link) would refuse it again.
        if (settings->autoRetry && task->retryCount < settings->autoRetryMax && isRetryableFailure(failure)) {
            ++task->retryCount;
            task->status = DownloadStatus::queued;
            task->progress = 0;
            task->clearSpeedAndEta();
            task->errorMessage = S::retryProgress(task->retryCount, int(settings->autoRetryMax));
            notifyListeners();
            co_await delay(RetryPolicy::delayFor(task->retryCount));
            if (!alive) co_return;
            _processQueue();
            co_return;
        }
        task->status = DownloadStatus::error;
        // Failed for good: Retry, not Resume, is what the task offers now.
        task->isPaused = false;
        task->errorMessage = errorText(failure);
        task->errorStatus.reset();
        try {
            std::rethrow_exception(failure);
        } catch (const ServerStatusError &e) {
            // Read again in the language of the moment when the message is the plain status text.
            if (*task->errorMessage == S::errServerReturned(e.status())) task->errorStatus = e.status();
        } catch (...) {
        }
        history->save(&queue->tasks);
    }

    notifyListeners();
    _processQueue();
}

void DownloadProvider::_startScheduleChecker() {
    if (scheduleTimer) scheduleTimer->stop();
    scheduleTimer = std::make_unique<ClockTimer>();
    connect(scheduleTimer.get(), &ClockTimer::timeout, this, &DownloadProvider::_checkSchedules);
    scheduleTimer->start(kScheduleCheckPeriod);
}

void DownloadProvider::_checkSchedules() {
    const QDateTime now = Clock::now();
    bool released = false;
    for (const auto &task : queue->tasks) {
        if (task->status == DownloadStatus::scheduled && task->scheduledAt && *task->scheduledAt < now) {
            task->status = DownloadStatus::queued;
            task->scheduledAt.reset();
            released = true;
        }
    }
    if (!released) return;
    notifyListeners();
    _processQueue();
}

} // namespace zorbel
