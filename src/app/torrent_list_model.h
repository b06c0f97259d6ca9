/*
 * Declares a list model that follows a list of torrents it does not own. setSource() names the
 * list, sync() updates the rows from it, and views read through rowCount() and data().
 */
#pragma once

// The provider's torrents as a QML list model, in list order. Roles are the torrent fields the
// screens read, plus "sizeLabel", "fileCount" and "selectedCount".

#include <memory>

#include "app/record_list_model.h"
#include "models/torrent_info.h"

namespace zorbel {

class TorrentListModel : public RecordListModel {
    Q_OBJECT
public:
    explicit TorrentListModel(QObject *parent = nullptr) : RecordListModel(parent) {}

    // Stores the pointer only: the rows stay as they are until sync(), and the list must outlive
    // its use here.
    void setSource(const QList<std::shared_ptr<TorrentInfo>> *torrents) { _source = torrents; }
    void sync();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    static QVariantMap toMap(const TorrentInfo &torrent);

protected:
    const QList<QByteArray> &roles() const override;
    QString idAt(int row) const override;

private:
    // Compared member by member through the defaulted ==, so a new member takes part in change
    // detection by itself.
    struct Snapshot {
        QString name;
        qint64 totalSize;
        QList<bool> selected;
        qsizetype fileCount;
        TorrentStatus status;
        double progress;
        QString speed, eta;
        int seeds, peers, utpPeers;
        std::optional<QString> errorMessage, magnetUri, torrentFilePath;
        QString outputDir;
        bool operator==(const Snapshot &) const = default;
    };
    struct Row {
        // Shared ownership keeps the torrent readable by data() even after the source list has
        // dropped it, until the row goes.
        std::shared_ptr<TorrentInfo> record;
        Snapshot snap;
    };
    static Snapshot snapshot(const TorrentInfo &torrent);

    const QList<std::shared_ptr<TorrentInfo>> *_source = nullptr;
    QList<Row> _rows;
};

} // namespace zorbel
