#pragma once

// Magnet links (BEP 9) and the info-hash texts they carry.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/app_error.h"
#include "services/torrent/info_hash.h"

namespace zorbel {

// A magnet link that cannot be read. Its message is the text shown to the user.
class TorrentError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// A text that is no URI at all.
class UriFormatError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

struct MagnetLink {
    InfoHash infoHash;
    // The torrent's id: the info hash as 40 lower-case hex digits.
    QString infoHashHex() const { return infoHash.hex(); }
    // The "dn" value, or "Magnet Torrent" when it is missing or empty.
    QString name;
    // Every "tr" value in the order of the link, duplicates and empty values included.
    QStringList trackers;

    // Throws UriFormatError when the text is no URI, TorrentError "Not a magnet link" for another
    // scheme, TorrentError "Invalid magnet link: missing info hash" when no "xt" holds a BitTorrent
    // v1 hash (the first that does is the info hash).
    static MagnetLink parse(const QString &link);
};

// 32 base32 characters (RFC 4648 alphabet, any case, no padding) → 40 lower-case hex digits; empty
// for any other text.
QString base32ToHex(const QString &text);

} // namespace zorbel
