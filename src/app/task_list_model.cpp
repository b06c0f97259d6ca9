/*
 * Serves download tasks to QML through one table that pairs each role name with a function reading
 * its value from a task. Role names, row data and the standalone map come from that table, so they
 * agree on names and values. The rows are brought up to date by sync(), which compares snapshots,
 * while data() reads the live task that the row shares. A task changed in place therefore needs a
 * sync() call before the model can notice it.
 */
#include "app/task_list_model.h"

#include <functional>

#include <QFileInfo>

#include "app/qml_values.h"
#include "providers/queue_manager.h"

namespace zorbel {

namespace {

// One table entry: the name QML uses and the function that reads its value from a task.
struct Role {
    QByteArray name;
    std::function<QVariant(const DownloadTask &)> value;
};

// The position in this list is the role number less Qt::UserRole: "id" is 0, "url" 1, "title" 2.
// Roles may be added or moved freely, as names and readers move together, but a new role whose
// value can change also needs its source field in Snapshot, or sync() cannot see the change.
const QList<Role> &taskRoles() {
    using T = const DownloadTask &;
    static const QList<Role> list = {
        {"id", [](T t) { return QVariant(t.id); }},
        {"url", [](T t) { return QVariant(t.url); }},
        {"title", [](T t) { return QVariant(t.customName.value_or(t.info.title)); }},
        {"shownName", [](T t) { return QVariant(TaskListModel::shownName(t)); }},
        {"info", [](T t) { return QVariant(qml::toMap(t.info)); }},
        {"thumbnail", [](T t) { return qml::opt(t.info.thumbnail); }},
        {"qualityLabel", [](T t) { return QVariant(t.qualityLabel); }},
        {"isAudioOnly", [](T t) { return QVariant(t.isAudioOnly); }},
        {"type", [](T t) { return QVariant(toString(t.type)); }},
        {"status", [](T t) { return QVariant(toString(t.status)); }},
        {"progress", [](T t) { return QVariant(t.progress); }},
        {"totalSize", [](T t) { return QVariant(t.totalSize); }},
        {"speed", [](T t) { return QVariant(t.speed); }},
        {"eta", [](T t) { return QVariant(t.eta); }},
        {"chunkProgress", [](T t) { return t.chunkProgress ? QVariant(qml::toList(*t.chunkProgress)) : QVariant(); }},
        {"speedHistory", [](T t) { return QVariant(qml::toList(t.speedHistory)); }},
        {"priority", [](T t) { return QVariant(t.priority); }},
        {"retryCount", [](T t) { return QVariant(t.retryCount); }},
        {"isPaused", [](T t) { return QVariant(t.isPaused); }},
        {"isActive", [](T t) { return QVariant(QueueManager::isActive(t)); }},
        {"category", [](T t) { return qml::opt(t.category); }},
        {"errorMessage", [](T t) { return qml::opt(t.shownError()); }},
        {"filePath", [](T t) { return qml::opt(t.filePath); }},
        {"addedAt", [](T t) { return QVariant(t.addedAt); }},
        {"scheduledAt", [](T t) { return qml::opt(t.scheduledAt); }},
        {"customName", [](T t) { return qml::opt(t.customName); }},
    };
    return list;
}

} // namespace

const QList<QByteArray> &TaskListModel::roles() const {
    // Built once from the table, in the same order; data() relies on that order to find the
    // reader.
    static const QList<QByteArray> names = [] {
        QList<QByteArray> n;
        for (const Role &r : taskRoles()) n.append(r.name);
        return n;
    }();
    return names;
}

// Tries the finished file, then the reserved file, then the media title; customName plays no part
// here. A filePath of "/d/a (1).bin" gives "a (1).bin", while a path ending in a slash has an
// empty file name and falls through to the next choice. Progress above 0 counts as writing
// whatever the status, so a task that stopped halfway keeps its reserved name.
QString TaskListModel::shownName(const DownloadTask &t) {
    const QString done = t.filePath ? QFileInfo(*t.filePath).fileName() : QString();
    if (!done.isEmpty()) return done;
    // The file being written: at the path reserved for it (a YouTube task's reserved path lacks
    // the extension its stream brings).
    const bool writing = t.status == DownloadStatus::downloading || t.status == DownloadStatus::merging || t.progress > 0;
    if (writing && t.outputPath && t.type != DownloadType::youtube) {
        const QString reserved = QFileInfo(*t.outputPath).fileName();
        if (!reserved.isEmpty()) return reserved;
    }
    return t.info.title;
}

QVariantMap TaskListModel::toMap(const DownloadTask &task) {
    QVariantMap map;
    for (const Role &r : taskRoles()) map.insert(QString::fromLatin1(r.name), r.value(task));
    return map;
}

// Copies the values, since the row's record is the same object the queue changes and could not be
// compared with itself. outputPath has no role of its own but is kept because shownName() depends
// on it.
TaskListModel::Snapshot TaskListModel::snapshot(const DownloadTask &t) {
    return Snapshot{
        .title = t.customName.value_or(t.info.title),
        .status = t.status,
        .progress = t.progress,
        .totalSize = t.totalSize,
        .speed = t.speed,
        .eta = t.eta,
        .qualityLabel = t.qualityLabel,
        .chunkProgress = t.chunkProgress,
        .speedHistory = t.speedHistory,
        .priority = t.priority,
        .retryCount = t.retryCount,
        .isPaused = t.isPaused,
        .category = t.category,
        .errorMessage = t.shownError(),
        .filePath = t.filePath,
        .customName = t.customName,
        .thumbnail = t.info.thumbnail,
        .outputPath = t.outputPath,
        .scheduledAt = t.scheduledAt,
    };
}

void TaskListModel::sync() {
    // Stands in for a source not yet set, so a null _source counts as an empty list.
    static const QList<std::shared_ptr<DownloadTask>> none;
    syncRows(_rows, _source ? *_source : none, &TaskListModel::snapshot);
}

// A flat list: a valid parent is a row, and rows have no children.
int TaskListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant TaskListModel::data(const QModelIndex &index, int role) const {
    // Qt::UserRole + 2 gives 2, the "title" entry. Built-in roles such as Qt::DisplayRole lie
    // below Qt::UserRole, turn negative and get an invalid QVariant.
    const int r = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= _rows.size() || r < 0 || r >= taskRoles().size()) return {};
    return taskRoles()[r].value(*_rows[index.row()].record);
}

// The pointer is borrowed: the row shares ownership of the task, so don't keep it across a sync()
// that may drop the row.
const DownloadTask *TaskListModel::taskAt(int row) const {
    return row >= 0 && row < _rows.size() ? _rows[row].record.get() : nullptr;
}

// value() yields a default Row with a null record when the row is out of range, so -1 gives an
// empty string and the indexed access is never reached.
QString TaskListModel::idAt(int row) const { return _rows.value(row).record ? _rows[row].record->id : QString(); }

} // namespace zorbel
