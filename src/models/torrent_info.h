#pragma once

// One entry of the torrent list: a torrent added from a magnet link or a .torrent file, with its
// files and their selection, its trackers, its output folder and its live figures. The torrent
// service writes the figures into the entry in place; the torrent history stores it in the JSON form
// of toJson/fromJson.

#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/clock.h"
#include "core/json.h"

namespace zorbel {

enum class TorrentStatus { parsing, fetching, queued, downloading, seeding, paused, completed, error };

// The stored member name ("queued").
QString toString(TorrentStatus status);
std::optional<TorrentStatus> torrentStatusFromString(const QString &name);
// The printed form: "TorrentStatus.queued".
QString qualifiedName(TorrentStatus status);
QDebug operator<<(QDebug debug, TorrentStatus status);

// One file of a torrent with its selection.
struct TorrentFile {
    QString path; // inside the torrent
    qint64 size = 0;
    bool selected = true;

    QString sizeLabel() const;
    Json toJson() const;
    // "path" (text) and "size" (integer) are required; "selected" is true when missing.
    static TorrentFile fromJson(const Json &json);
};

// Fields in their documented order. A new entry is built from its required values, passed by name:
//   auto info = TorrentInfo({.id = ..., .name = ..., ..., .outputDir = ...});
// and the optional values (addedAt, magnetUri, progress, torrentFilePath) are then set on the
// fields; the run-time figures start at zero and empty texts.
struct TorrentInfo {
    // The values every creator must give, in field order.
    struct Required {
        QString id;
        QString name;
        qint64 totalSize;
        QList<TorrentFile> files;
        QStringList trackers;
        TorrentStatus status;
        QString outputDir;
    };

    TorrentInfo() = default;
    explicit TorrentInfo(Required values);

    QString id;                            // info hash, 40 lower-case hex digits
    QString name;
    qint64 totalSize = 0;                  // 0 for a magnet link until the metadata is fetched
    QList<TorrentFile> files;              // in metainfo order
    QStringList trackers;
    std::optional<QString> magnetUri;
    std::optional<QString> torrentFilePath;
    QDateTime addedAt = Clock::now();
    TorrentStatus status = TorrentStatus::queued;
    double progress = 0;                   // 0 to 100
    QString speed;                         // not stored
    int seeds = 0;                         // not stored
    int peers = 0;                         // not stored
    int utpPeers = 0;                      // not stored
    QString eta;                           // not stored
    // The figures behind the speed and ETA texts (not stored): set together with the texts by
    // setSpeed and setEta.
    qint64 speedBytes = 0;
    qint64 etaSeconds = 0;
    std::optional<QString> errorMessage;   // not stored
    QString outputDir;                     // "" means the torrent service's download folder

    // The speed in bytes per second and its text ("" below 1 byte per second).
    void setSpeed(qint64 bytesPerSecond);
    // The seconds left and their text ("" below 1 second).
    void setEta(qint64 seconds);

    QString sizeLabel() const;
    // The bytes of the files chosen for download: the whole size while the file list is unknown.
    qint64 selectedSize() const;
    QString selectedSizeLabel() const;
    Json toJson() const;
    // Reads a torrent history object. Throws JsonTypeError when "id" or "name" is missing or not a
    // text, when a tracker is not a text, when a file object fails, or on a value of the wrong kind.
    static TorrentInfo fromJson(const Json &json);
};

} // namespace zorbel
