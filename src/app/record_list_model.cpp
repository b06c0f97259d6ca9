/*
 * Lets QML read a derived model's rows by role name, as whole maps or by record id, building on
 * the roles() and idAt() the derived class supplies.
 */
#include "app/record_list_model.h"

namespace zorbel {

QHash<int, QByteArray> RecordListModel::roleNames() const {
    QHash<int, QByteArray> names;
    const QList<QByteArray> &list = roles();
    for (int i = 0; i < list.size(); ++i) names.insert(Qt::UserRole + i, list[i]);
    return names;
}

QVariantMap RecordListModel::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= rowCount()) return map;
    const QList<QByteArray> &list = roles();
    const QModelIndex at = index(row);
    for (int i = 0; i < list.size(); ++i) map.insert(QString::fromLatin1(list[i]), data(at, Qt::UserRole + i));
    return map;
}

// A linear scan: with duplicate ids the lowest row wins.
int RecordListModel::indexOf(const QString &id) const {
    for (int row = 0; row < rowCount(); ++row)
        if (idAt(row) == id) return row;
    return -1;
}

} // namespace zorbel
