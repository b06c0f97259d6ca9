/*
 * Serves torrents to QML through a table of role names and reader functions, which also feeds the
 * standalone map. Each row shares its torrent with the source list and keeps a snapshot of it.
 * sync() hands both to the base class's row comparison, and data() then reads from the shared
 * torrent rather than the snapshot.
 */
#include "app/torrent_list_model.h"

#include <functional>

#include "app/qml_values.h"

namespace zorbel {

namespace {

// One table entry; the reader gets the live torrent and computes derived values on each call.
struct Role {
    QByteArray name;
    std::function<QVariant(const TorrentInfo &)> value;
};

// Builds a fresh list of maps on every read, one per file in the torrent's order, so the cost
// grows with the file count.
QVariantList filesOf(const TorrentInfo &t) {
    QVariantList files;
    files.reserve(t.files.size());
    for (const TorrentFile &f : t.files) files.append(qml::toMap(f));
    return files;
}

// Counts the files marked for download: flags true, false, true give 2, and a torrent without
// files gives 0.
int selectedOf(const TorrentInfo &t) {
    int n = 0;
    for (const TorrentFile &f : t.files)
        if (f.selected) ++n;
    return n;
}

// An entry's index plus Qt::UserRole is its role number, so "id" is Qt::UserRole and "name" one
// above it. Readers using qml::opt take optional fields.
const QList<Role> &torrentRoles() {
    using T = const TorrentInfo &;
    static const QList<Role> list = {
        {"id", [](T t) { return QVariant(t.id); }},
        {"name", [](T t) { return QVariant(t.name); }},
        {"totalSize", [](T t) { return QVariant(t.totalSize); }},
        {"sizeLabel", [](T t) { return QVariant(t.sizeLabel()); }},
        {"selectedSize", [](T t) { return QVariant(t.selectedSize()); }},
        {"selectedSizeLabel", [](T t) { return QVariant(t.selectedSizeLabel()); }},
        {"files", [](T t) { return QVariant(filesOf(t)); }},
        {"fileCount", [](T t) { return QVariant(int(t.files.size())); }},
        {"selectedCount", [](T t) { return QVariant(selectedOf(t)); }},
        {"trackers", [](T t) { return QVariant(t.trackers); }},
        {"magnetUri", [](T t) { return qml::opt(t.magnetUri); }},
        {"torrentFilePath", [](T t) { return qml::opt(t.torrentFilePath); }},
        {"addedAt", [](T t) { return QVariant(t.addedAt); }},
        {"status", [](T t) { return QVariant(toString(t.status)); }},
        {"progress", [](T t) { return QVariant(t.progress); }},
        {"speed", [](T t) { return QVariant(t.speed); }},
        {"seeds", [](T t) { return QVariant(t.seeds); }},
        {"peers", [](T t) { return QVariant(t.peers); }},
        {"utpPeers", [](T t) { return QVariant(t.utpPeers); }},
        {"eta", [](T t) { return QVariant(t.eta); }},
        {"errorMessage", [](T t) { return qml::opt(t.errorMessage); }},
        {"outputDir", [](T t) { return QVariant(t.outputDir); }},
    };
    return list;
}

} // namespace

const QList<QByteArray> &TorrentListModel::roles() const {
    // Taken from the table in order, once, so that a name's index also finds its reader in data().
    static const QList<QByteArray> names = [] {
        QList<QByteArray> n;
        for (const Role &r : torrentRoles()) n.append(r.name);
        return n;
    }();
    return names;
}

// Reads the torrent given, with no need for a row or a model; the keys are the role names.
QVariantMap TorrentListModel::toMap(const TorrentInfo &torrent) {
    QVariantMap map;
    for (const Role &r : torrentRoles()) map.insert(QString::fromLatin1(r.name), r.value(torrent));
    return map;
}

TorrentListModel::Snapshot TorrentListModel::snapshot(const TorrentInfo &t) {
    // The flags are kept one by one because a count would miss a swap: going from true, false to
    // false, true leaves selectedCount at 1 but changes the "files" role.
    QList<bool> selected;
    selected.reserve(t.files.size());
    for (const TorrentFile &f : t.files) selected.append(f.selected);
    return Snapshot{
        .name = t.name,
        .totalSize = t.totalSize,
        .selected = selected,
        .fileCount = t.files.size(),
        .status = t.status,
        .progress = t.progress,
        .speed = t.speed,
        .eta = t.eta,
        .seeds = t.seeds,
        .peers = t.peers,
        .utpPeers = t.utpPeers,
        .errorMessage = t.errorMessage,
        .magnetUri = t.magnetUri,
        .torrentFilePath = t.torrentFilePath,
        .outputDir = t.outputDir,
    };
}

void TorrentListModel::sync() {
    // Static, so the reference passed on when there is no source refers to a list that outlives
    // the call.
    static const QList<std::shared_ptr<TorrentInfo>> none;
    syncRows(_rows, _source ? *_source : none, &TorrentListModel::snapshot);
}

// Zero under a valid parent keeps views from seeing a tree: rows have no children.
int TorrentListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant TorrentListModel::data(const QModelIndex &index, int role) const {
    // Turns the role number back into a table index. Roles below Qt::UserRole become negative, and
    // they, like numbers past the table's end, yield an invalid QVariant.
    const int r = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= _rows.size() || r < 0 || r >= torrentRoles().size()) return {};
    return torrentRoles()[r].value(*_rows[index.row()].record);
}

// An out-of-range row yields a default Row whose record is null, hence an empty id instead of an
// invalid access.
QString TorrentListModel::idAt(int row) const { return _rows.value(row).record ? _rows[row].record->id : QString(); }

} // namespace zorbel
