/*
 * Decides which tasks pass a filter and applies that to the rows of a TaskListModel. matchesFilter
 * checks the status for some filters, and for the type filters looks up the result of extOf in the
 * set from extensionsOf. TaskFilterModel asks it for each source row through filterAcceptsRow.
 * statusCounts works apart from the filters and by its own rules: its queued figure leaves out
 * scheduled tasks, which the Queued filter lets through.
 */
#include "app/task_filter.h"

#include "app/task_list_model.h"

namespace zorbel {

namespace {

QSet<QString> setOf(std::initializer_list<const char *> names) {
    QSet<QString> set;
    for (const char *n : names) set.insert(QString::fromLatin1(n));
    return set;
}

// The text after the last "." in lower case, or none without a dot.
std::optional<QString> suffixAfterLastDot(const QString &text) {
    // "a.tar.GZ" gives "gz". A text ending in a dot gives an empty suffix, which is not the same
    // as none.
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return std::nullopt;
    return text.mid(dot + 1).toLower();
}

// The last part of a path, after its last "/" or "\".
QString fileNameOf(const QString &path) {
    // lastIndexOf gives -1 for a missing separator, so a bare name starts at 0 and is kept whole.
    // For "C:\v1.2\film" the result is "film", without the folder's dot.
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1);
}

} // namespace

// The sets are built on the first call and live until the program ends, so the returned reference
// stays valid. No extension stands in two sets, so a task passes at most one type filter.
const QSet<QString> &extensionsOf(DLFilter filter) {
    static const QSet<QString> none;
    static const QSet<QString> video = setOf({"mp4", "mkv", "avi", "mov", "webm", "flv", "ts", "m4v", "3gp"});
    static const QSet<QString> audio = setOf({"mp3", "aac", "flac", "wav", "ogg", "m4a", "opus", "wma", "weba"});
    static const QSet<QString> apps = setOf({"apk", "xapk", "obb", "exe", "msi"});
    static const QSet<QString> documents =
        setOf({"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "epub"});
    static const QSet<QString> archives = setOf({"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"});
    switch (filter) {
    case DLFilter::Video: return video;
    case DLFilter::Audio: return audio;
    case DLFilter::Apps: return apps;
    case DLFilter::Documents: return documents;
    case DLFilter::Archives: return archives;
    default: return none;
    }
}

QString extOf(const DownloadTask &task) {
    if (task.filePath) {
        // A name ending in a dot ends the search here with "", without a look at the formats or
        // the title.
        if (auto ext = suffixAfterLastDot(fileNameOf(*task.filePath))) return *ext;
    }
    const QString first = task.info.formats.isEmpty() ? QString() : task.info.formats.first().ext;
    if (!first.isEmpty()) return first.toLower();
    if (auto ext = suffixAfterLastDot(task.info.title)) {
        // Cuts a query left over from an address: "clip.MP4?dl=1" gives "mp4".
        const qsizetype query = ext->indexOf(QLatin1Char('?'));
        return query < 0 ? *ext : ext->left(query);
    }
    return {};
}

bool matchesFilter(const DownloadTask &task, DLFilter filter) {
    const DownloadStatus s = task.status;
    switch (filter) {
    case DLFilter::All: return true;
    // isPaused is kept apart from the status: a task still marked downloading but paused by the
    // user appears under Incomplete instead.
    case DLFilter::Downloading: return s == DownloadStatus::downloading && !task.isPaused;
    case DLFilter::Queued: return s == DownloadStatus::queued || s == DownloadStatus::scheduled;
    case DLFilter::Incomplete: return task.isPaused || s == DownloadStatus::paused;
    case DLFilter::Completed: return s == DownloadStatus::completed;
    case DLFilter::Failed: return s == DownloadStatus::error || s == DownloadStatus::cancelled;
    case DLFilter::Video:
    case DLFilter::Audio:
    case DLFilter::Apps:
    case DLFilter::Documents:
    case DLFilter::Archives: return extensionsOf(filter).contains(extOf(task));
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return false;
}

StatusCounts statusCounts(const QList<std::shared_ptr<DownloadTask>> &tasks) {
    StatusCounts c;
    c.total = int(tasks.size());
    for (const auto &t : tasks) {
        const DownloadStatus s = t->status;
        // The figures may overlap: a task with the status paused but isPaused unset counts as both
        // active and paused, so they need not add up to total.
        const bool running = s == DownloadStatus::downloading || s == DownloadStatus::merging || s == DownloadStatus::paused;
        if (running && !t->isPaused) ++c.active;
        if (s == DownloadStatus::queued) ++c.queued;
        if (t->isPaused || s == DownloadStatus::paused) ++c.paused;
        if (s == DownloadStatus::completed) ++c.completed;
    }
    return c;
}

TaskFilterModel::TaskFilterModel(QObject *parent) : QSortFilterProxyModel(parent) {
    // Rows are tested again when the source reports changed data, so a task that completes enters
    // or leaves the view without a new filter being set.
    setDynamicSortFilter(true);
    // QML reads count again only on countChanged, so the signals by which the visible rows can
    // change are tied to it.
    connect(this, &QAbstractItemModel::rowsInserted, this, &TaskFilterModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &TaskFilterModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &TaskFilterModel::countChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &TaskFilterModel::countChanged);
}

void TaskFilterModel::setTasks(TaskListModel *tasks) {
    if (tasks == _tasks) return;
    // Set before setSourceModel, because filterAcceptsRow reads _tasks and may run as soon as the
    // source is switched.
    _tasks = tasks;
    setSourceModel(tasks);
    emit tasksChanged();
    emit countChanged();
}

void TaskFilterModel::setFilter(DLFilter filter) {
    if (filter == _filter) return;
    // Stored before invalidateFilter, which tests the rows against _filter.
    _filter = filter;
    invalidateFilter();
    emit filterChanged();
    emit countChanged();
}

QVariantMap TaskFilterModel::get(int row) const {
    if (!_tasks) return {};
    // Row numbers differ between the two models: if source rows 0 and 2 pass, row 1 here is row 2
    // there. A row out of range maps to -1.
    return _tasks->get(mapToSource(index(row, 0)).row());
}

bool TaskFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    // Without a model, or without a task at that row, the row is hidden, even under All.
    const DownloadTask *task = _tasks ? _tasks->taskAt(sourceRow) : nullptr;
    return task && matchesFilter(*task, _filter);
}

} // namespace zorbel
