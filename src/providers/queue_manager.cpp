/*
 * Carries out the operations on the task list. An operation on an existing task finds it by id,
 * checks that its state allows the change, edits it in place and then reports through the
 * callbacks; an unknown id or an unfitting state returns early and reports nothing. Transfers are
 * reached by task id, and a run is cut off from its task by setting runToken to 0. The figures at
 * the end walk the list on each call and change nothing.
 */
#include "providers/queue_manager.h"

#include <limits>

#include "core/format.h"
#include "services/transfer_control.h"

namespace zorbel {

// Calling an empty std::function throws, so this helper and the two below test theirs first; the
// operations can then report without caring what is connected.
void QueueManager::changed() const {
    if (onChanged) onChanged();
}

void QueueManager::save() const {
    if (onSave) onSave();
}

void QueueManager::runQueue() const {
    if (processQueue) processQueue();
}

// A linear search that gives null when no id matches. The returned pointer shares ownership, so
// the task stays valid for the caller even after it leaves the list.
std::shared_ptr<DownloadTask> QueueManager::_find(const QString &taskId) const {
    for (const auto &task : tasks) {
        if (task->id == taskId) return task;
    }
    return nullptr;
}

bool QueueManager::isRunning(const DownloadTask &task) {
    return task.status == DownloadStatus::downloading || task.status == DownloadStatus::merging ||
           task.status == DownloadStatus::paused;
}

bool QueueManager::isActive(const DownloadTask &task) { return isRunning(task) && !task.isPaused; }

void QueueManager::createTask(NewTask values) {
    // Raised before use: with the counter at 0 the first id is task_1.
    ++taskCounter;
    // The start time alone decides the first status: with one the task begins as scheduled,
    // without one as queued.
    const bool scheduled = values.scheduledAt.has_value();
    auto task = std::make_shared<DownloadTask>(DownloadTask::Required{
        .id = QStringLiteral("task_%1").arg(taskCounter),
        .url = std::move(values.url),
        .info = std::move(values.info),
        .formatSelector = std::move(values.formatSelector),
        .qualityLabel = std::move(values.qualityLabel),
        .isAudioOnly = values.isAudioOnly,
        .outputDir = std::move(values.outputDir),
        .type = values.type,
        .status = scheduled ? DownloadStatus::scheduled : DownloadStatus::queued,
        .priority = 5,
        .scheduledAt = values.scheduledAt,
        .isPlaylist = false,
        .customName = std::move(values.customName),
    });
    task->cookieHeader = std::move(values.cookieHeader);
    task->refererHeader = std::move(values.refererHeader);
    task->audioUrl = std::move(values.audioUrl);
    task->partUrls = std::move(values.partUrls);
    if (reserveOutput) reserveOutput(*task);
    // The local pointer is empty after this move, so work on the task itself has to come before
    // it.
    tasks.prepend(std::move(task));
    if (onTaskAdded) onTaskAdded();
    changed();
    save();
}

void QueueManager::pauseTask(const QString &taskId) {
    auto task = _find(taskId);
    if (!task || !isRunning(*task) || task->isPaused) return;
    // Only the flag changes and status keeps its value: a task paused while downloading still
    // counts as running but no longer as active, and resuming has no earlier status to restore.
    task->isPaused = true;
    if (transfers) transfers->pause(taskId);
    changed();
    // The pause outlives the run.
    save();
}

void QueueManager::resumeTask(const QString &taskId) {
    auto task = _find(taskId);
    if (!task || !task->isPaused) return;
    task->isPaused = false;
    if (transfers) transfers->resume(taskId);
    changed();
    // Comes after the flag is cleared, so the queue runner finds the task unpaused.
    runQueue();
    save();
}

void QueueManager::cancelTask(const QString &taskId) {
    auto task = _find(taskId);
    // Queued, scheduled and failed tasks can be cancelled too, not only running ones.
    if (!task || task->status == DownloadStatus::completed || task->status == DownloadStatus::cancelled) return;
    if (transfers) transfers->cancel(taskId);
    task->status = DownloadStatus::cancelled;
    // Cancelled, not paused: a pause it had ends with it.
    task->isPaused = false;
    // The run in progress is no longer the task's: a retry starts a new one, and the old one leaves
    // the task alone when it ends.
    task->runToken = 0;
    changed();
    save();
}

void QueueManager::removeTask(const QString &taskId) {
    auto task = _find(taskId);
    if (!task) return;
    if (isRunning(*task)) {
        if (transfers) transfers->cancel(taskId);
        // The run still holds the task: marked cancelled, it stops driving it instead of finishing
        // (and sorting, announcing and saving) a download the user removed.
        task->status = DownloadStatus::cancelled;
        task->runToken = 0;
    }
    // Compares pointers, so exactly the task found above goes. The local pointer keeps it alive
    // until this method returns.
    tasks.removeOne(task);
    changed();
    save();
}

void QueueManager::retryTask(const QString &taskId) {
    auto task = _find(taskId);
    if (!task || (task->status != DownloadStatus::error && task->status != DownloadStatus::cancelled)) return;
    // The task keeps its id, its place in the list and its priority, and loses the traces of the
    // last attempt. The reset is complete before runQueue(), which may lead to a new run.
    task->status = DownloadStatus::queued;
    task->isPaused = false;
    task->progress = 0;
    task->clearSpeedAndEta();
    task->errorMessage.reset();
    task->errorStatus.reset();
    task->retryCount = 0;
    changed();
    runQueue();
    save();
}

void QueueManager::clearCompleted() {
    // Failed tasks go as well, and can then no longer be retried. Queued, scheduled and running
    // ones stay, so no transfer has to be told.
    tasks.removeIf([](const std::shared_ptr<DownloadTask> &task) {
        return task->status == DownloadStatus::completed || task->status == DownloadStatus::cancelled ||
               task->status == DownloadStatus::error;
    });
    changed();
    save();
}

void QueueManager::increasePriority(const QString &taskId) {
    auto task = _find(taskId);
    // Raising the priority lowers the number. The range is 1 to 9 and a new task has 5, so it can
    // move four steps either way; at the limit a call does nothing.
    if (!task || task->priority <= 1) return;
    --task->priority;
    changed();
}

void QueueManager::decreasePriority(const QString &taskId) {
    auto task = _find(taskId);
    if (!task || task->priority >= 9) return;
    ++task->priority;
    changed();
}

void QueueManager::updateTaskCounter(qint64 highest) {
    // Only ever raises the counter: at 7, a value of 3 changes nothing, while 12 makes the next id
    // task_13. Lowering it could give out an id that is already in use.
    if (highest > taskCounter) taskCounter = highest;
}

int QueueManager::activeCount() const {
    int count = 0;
    for (const auto &task : tasks) {
        if (isActive(*task)) ++count;
    }
    return count;
}

bool QueueManager::hasCompleted() const {
    for (const auto &task : tasks) {
        if (task->status == DownloadStatus::completed) return true;
    }
    return false;
}

int QueueManager::statsTotal() const {
    int count = 0;
    for (const auto &task : tasks) {
        if (task->status == DownloadStatus::completed) ++count;
    }
    return count;
}

// Adds up completed tasks only, and of those only the ones with a positive size.
QString QueueManager::statsTotalSize() const {
    qint64 total = 0;
    for (const auto &task : tasks) {
        // A sum past what a byte count holds stays at the largest one.
        if (task->status == DownloadStatus::completed && task->totalBytes > 0 &&
            __builtin_add_overflow(total, task->totalBytes, &total))
            total = std::numeric_limits<qint64>::max();
    }
    return sizeText(total);
}

QString QueueManager::totalSpeed() const {
    qint64 bytesPerSecond = 0;
    for (const auto &task : tasks) {
        // On overflow the builtin stores the wrapped sum and returns true, so the sum has to be
        // replaced by the largest value. A later positive speed overflows again and ends at the
        // same limit.
        if (isActive(*task) && task->speedBytes > 0 && __builtin_add_overflow(bytesPerSecond, task->speedBytes, &bytesPerSecond))
            bytesPerSecond = std::numeric_limits<qint64>::max();
    }
    // With no active task reporting a speed the text is empty, not a zero speed.
    if (bytesPerSecond <= 0) return {};
    return speedText(bytesPerSecond);
}

} // namespace zorbel
