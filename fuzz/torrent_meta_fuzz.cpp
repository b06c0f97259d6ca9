// The metainfo reader takes .torrent files from anywhere and info dictionaries from peers.

#include "services/torrent/bencode.h"
#include "services/torrent/torrent_meta.h"

#include <QByteArrayView>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using zorbel::FormatError;
using zorbel::TorrentMeta;

namespace {

// What every parsed torrent must hold: a sound piece layout and paths that stay in their folder.
void check(const TorrentMeta &meta) {
    // A SHA-1 info hash is 20 raw bytes, or 40 characters in hex.
    if (meta.files.isEmpty() || meta.infoHash.bytes().size() != 20 || meta.infoHash.hex().size() != 40) std::abort();
    if (meta.pieceLength <= 0 || meta.pieceLength > TorrentMeta::kMaxPieceLength) std::abort();
    qint64 offset = 0;
    QSet<QString> paths;
    for (const auto &f : meta.files) {
        // Files lie back to back in list order, so an offset is the sum of the lengths before it:
        // lengths 5, 0 and 7 give offsets 0, 5 and 5. Empty files are allowed.
        if (f.offset != offset || f.length < 0) std::abort();
        offset += f.length;
        if (f.path.isEmpty() || f.path.startsWith(u'/') || paths.contains(f.path)) std::abort();
        paths.insert(f.path);
        const QStringList elements = f.path.split(u'/');
        // A path starts with the torrent's name, even when it has no further element.
        if (elements.first() != meta.name) std::abort();
        for (const QString &e : elements) {
            if (e.isEmpty() || e == QLatin1String(".") || e == QLatin1String("..") || e.contains(u'\\') || e.contains(u':')) std::abort();
            // Counted in UTF-8 bytes, not characters, as Linux file systems commonly limit a name
            // to 255 bytes.
            if (e.toUtf8().size() > 255) std::abort();
            for (QChar c : e) {
                if (c.category() == QChar::Other_Control) std::abort();
            }
        }
    }
    if (offset != meta.totalLength) std::abort();
    // No file stands where another file's folder is.
    for (const auto &f : meta.files) {
        // Looks up each parent folder: for "a/b/c" first "a", then "a/b". This needs a second
        // pass, since the clashing file may come later in the list than the one inside the folder.
        for (qsizetype cut = f.path.indexOf(u'/'); cut > 0; cut = f.path.indexOf(u'/', cut + 1)) {
            if (paths.contains(f.path.left(cut))) std::abort();
        }
    }
    qint64 sum = 0;
    // Only the last piece may be short: 10 bytes in pieces of 4 give 4, 4 and 2. One piece too
    // many would show as a size of 0.
    for (int i = 0; i < meta.pieceCount(); ++i) {
        const qint64 s = meta.pieceSize(i);
        if (s <= 0 || s > meta.pieceLength || meta.pieceHash(i).size() != 20) std::abort();
        sum += s;
    }
    if (sum != meta.totalLength) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        check(TorrentMeta::parse(in));
    } catch (const FormatError &) {
    }
    try {
        check(TorrentMeta::fromInfoDict(in, {}));
    } catch (const FormatError &) {
    }
    return 0;
}
