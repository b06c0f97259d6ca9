#pragma once

// The base of the list models QML shows (tasks, torrents): rows follow a list of shared records by
// identity. A new record is a row insert, a record gone a row removal, and a changed record a
// dataChanged of its row: never a reset on progress, so views keep their scroll position and their
// delegates. Only a change of order among the remaining records resets the model.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace zorbel {

class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }
    // Every role of a row as one map (empty for a row out of range).
    Q_INVOKABLE QVariantMap get(int row) const;
    // The row of the record with this id, or -1.
    Q_INVOKABLE int indexOf(const QString &id) const;

    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

protected:
    // The role names in role order (role = Qt::UserRole + position).
    virtual const QList<QByteArray> &roles() const = 0;
    virtual QString idAt(int row) const = 0;

    // Brings rows in line with `now`. Row is {Ptr record; Snap snap;}; snap(record) takes what the
    // screens show of a record (compared with ==).
    template <typename Row, typename Ptr, typename Snap>
    void syncRows(QList<Row> &rows, const QList<Ptr> &now, Snap snap);
};

template <typename Row, typename Ptr, typename Snap>
void RecordListModel::syncRows(QList<Row> &rows, const QList<Ptr> &now, Snap snap) {
    const int countBefore = int(rows.size());
    QHash<const void *, int> position;
    for (int j = 0; j < now.size(); ++j) position.insert(now[j].get(), j);

    // Removals, from the end so the row numbers stay valid.
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        if (position.contains(rows[i].record.get())) continue;
        int first = i;
        while (first > 0 && !position.contains(rows[first - 1].record.get())) --first;
        beginRemoveRows(QModelIndex(), first, i);
        rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first;
    }

    // The remaining records must keep their order; a reordered list is shown anew.
    int last = -1;
    bool ordered = true;
    for (const Row &row : rows) {
        const int p = position.value(row.record.get());
        if (p < last) {
            ordered = false;
            break;
        }
        last = p;
    }
    if (!ordered) {
        beginResetModel();
        rows.clear();
        for (const Ptr &record : now) rows.append(Row{record, snap(*record)});
        endResetModel();
        if (countBefore != rows.size()) emit countChanged();
        return;
    }

    // Inserts, in runs.
    int i = 0;
    for (int j = 0; j < now.size();) {
        if (i < rows.size() && rows[i].record == now[j]) {
            ++i;
            ++j;
            continue;
        }
        int end = j;
        while (end < now.size() && !(i < rows.size() && rows[i].record == now[end])) ++end;
        beginInsertRows(QModelIndex(), i, i + (end - j) - 1);
        for (int k = j; k < end; ++k) rows.insert(i + (k - j), Row{now[k], snap(*now[k])});
        endInsertRows();
        i += end - j;
        j = end;
    }

    // Changes, in runs of neighbouring rows.
    int runStart = -1;
    for (int r = 0; r <= rows.size(); ++r) {
        bool changedRow = false;
        if (r < rows.size()) {
            auto current = snap(*rows[r].record);
            if (!(current == rows[r].snap)) {
                rows[r].snap = std::move(current);
                changedRow = true;
            }
        }
        if (changedRow && runStart < 0) runStart = r;
        if (!changedRow && runStart >= 0) {
            emit dataChanged(index(runStart), index(r - 1));
            runStart = -1;
        }
    }

    if (countBefore != rows.size()) emit countChanged();
}

} // namespace zorbel
