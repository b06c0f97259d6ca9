#pragma once

// The engine's model of a torrent, read from a metainfo file (BEP 3, trackers of BEP 12) or from an
// info dictionary fetched from peers: info hash, name, piece size and hashes, files with their
// places in the torrent's byte stream, and trackers.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include "services/torrent/info_hash.h"

namespace zorbel {

class BValue;

struct TorrentFileEntry {
    // Relative to the output folder, elements joined with "/", always beginning with the torrent's
    // name; never absolute, never with "." or ".." elements, unique within the torrent. Empty for a
    // pad file.
    QString path;
    qint64 length = 0;
    // Where the file's first byte lies in the torrent's byte stream.
    qint64 offset = 0;
    // A pad file (BEP 47, "attr" holding "p"; or, from writers older than BEP 47, an entry without
    // "attr" one of whose path elements starts with "_____padding_file_"): zeros that align the next
    // file to a piece. It is never created, listed or selected; its bytes only take their place in
    // the pieces.
    bool pad = false;
};

class TorrentMeta {
public:
    // Largest metainfo file that is read.
    static constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;
    // Largest piece length accepted.
    static constexpr qint64 kMaxPieceLength = 128LL * 1024 * 1024;
    // Piece length of an info dictionary that states none.
    static constexpr qint64 kDefaultPieceLength = 262144;

    // From the bytes of a metainfo file. Throws FormatError.
    static TorrentMeta parse(QByteArrayView bytes);
    // From the bytes of an info dictionary, with the given trackers. Throws FormatError.
    static TorrentMeta fromInfoDict(QByteArrayView infoBytes, QStringList trackers);
    // Reads and parses a metainfo file: FilesystemError when it cannot be read, FormatError when it
    // is larger than kMaxFileSize or does not parse.
    static TorrentMeta readFile(const QString &path);

    // SHA-1 of the info dictionary's bytes exactly as they stood in the input; its hex form is the
    // torrent's id.
    InfoHash infoHash;
    QString infoHashHex() const { return infoHash.hex(); }
    QString name;
    qint64 pieceLength = kDefaultPieceLength;
    qint64 totalLength = 0;
    QList<TorrentFileEntry> files;
    QStringList trackers;
    // The info dictionary's "private" is 1 (BEP 27): peers come from the trackers only, never from
    // the DHT.
    bool isPrivate = false;

    // The same torrent under another top-level name (a file or folder name, already safe): `name`
    // and the first element of every file's path become `topName`.
    TorrentMeta withName(const QString &topName) const;
    // `name` with " (n)" before its extension (a file) or at its end (a folder), cut to fit one
    // Linux file name.
    static QString numberedName(const QString &name, int n, bool isFile);

    int pieceCount() const { return int(_pieces.size() / 20); }
    // The 20-byte SHA-1 of piece i; empty outside [0, pieceCount()).
    QByteArrayView pieceHash(int i) const;
    // pieceLength for every piece but the last, the rest of totalLength for the last; 0 outside
    // [0, pieceCount()).
    qint64 pieceSize(int i) const;

private:
    static TorrentMeta fromInfo(const BValue &info, QByteArrayView raw, QStringList trackers);

    // The piece hashes end to end, 20 bytes each.
    QByteArray _pieces;
};

} // namespace zorbel
