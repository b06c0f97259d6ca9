#pragma once

// Small torrents made in memory for the piece, file writer and session tests: a multi-file
// torrent "t" whose stream is `content`, with the real SHA-1 of every piece.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QString>

#include <utility>

#include "services/torrent/bencode.h"
#include "services/torrent/torrent_meta.h"
#include "support/files.h"

namespace zorbel::test {

struct FileSpec {
    QByteArray name;
    qint64 length;
};

// Bytes that differ from piece to piece and from block to block.
inline QByteArray streamBytes(qint64 total) {
    QByteArray out(total, '\0');
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < total; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

inline TorrentMeta makeMeta(const QList<FileSpec> &files, qint64 pieceLength, const QByteArray &content) {
    BValue::List list;
    for (const FileSpec &f : files) {
        BValue entry;
        entry.set("length", f.length);
        // "a/b" is the file b in the folder a.
        BValue::List elements;
        for (const QByteArray &element : f.name.split('/')) elements.push_back(BValue(element));
        entry.set("path", BValue(std::move(elements)));
        list.push_back(std::move(entry));
    }
    QByteArray pieces;
    for (qint64 at = 0; at < content.size(); at += pieceLength)
        pieces += QCryptographicHash::hash(content.mid(at, pieceLength), QCryptographicHash::Sha1);
    BValue info;
    info.set("name", "t");
    info.set("piece length", pieceLength);
    info.set("pieces", pieces);
    info.set("files", BValue(std::move(list)));
    return TorrentMeta::fromInfoDict(Bencode::encode(info), {});
}

} // namespace zorbel::test
