#pragma once

// The piece and block bookkeeping of one torrent session: which pieces are wanted (they touch a
// selected file), which 16 KiB blocks of each piece have arrived, the bytes of the pieces being
// assembled, and which pieces are verified (SHA-1, BEP 3) and written. Also the bitfield kept in
// the resume file (most significant bit first, as the bitfield message).

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/torrent/torrent_meta.h"

namespace zorbel {

class FileWriter;

class PieceManager {
public:
    static constexpr qint64 kBlockSize = 16384;

    PieceManager(TorrentMeta meta, std::shared_ptr<FileWriter> writer, QSet<QString> selected);

    // Takes one block. Completes with true when it completed a piece that verified and was written;
    // false when the block was ignored, the piece is not complete yet, or the piece failed its
    // hash (then every block of it is wanted again). A failed write of the piece passes its failure
    // on; the piece is then wanted again from its first block.
    QCoro::Task<bool> addBlock(int index, qint64 offset, QByteArray data);
    bool wantBlock(int index, int block) const;
    int blockCount(int index) const;
    qint64 blockLength(int index, int block) const;
    // Every wanted piece verified (also when none is wanted).
    bool isComplete() const;
    bool isWanted(int index) const;
    bool have(int index) const;
    int pieceCount() const { return int(_s->have.size()); }

    // Marks the pieces of stored bits verified, without hashing them again: only wanted pieces whose
    // bit is set and whose selected files all reach at least to the piece's end on the disk.
    void applyResume(QByteArrayView bits);
    QByteArray resumeBits() const;

    qint64 downloadedBytes() const { return _s->downloaded; }
    qint64 wantedBytes() const { return _s->wantedBytes; }
    // Pieces whose hash did not match, over the manager's life.
    int hashFailures() const { return _s->hashFailures; }
    // Whether the piece has a buffer (some of its blocks arrived and it is not verified yet).
    bool isAssembling(int index) const { return index >= 0 && index < pieceCount() && _s->buffers[index].has_value(); }
    // Called when a piece is complete and checked, before it is written or thrown away: its index,
    // whether its hash matched, and its bytes (valid during the call only).
    using Checked = std::function<void(int index, bool good, QByteArrayView bytes)>;
    void setOnChecked(Checked callback) { _s->onChecked = std::move(callback); }

private:
    struct State {
        TorrentMeta meta;
        std::shared_ptr<FileWriter> writer;
        QSet<QString> selected;
        std::vector<bool> have;
        std::vector<bool> wanted;
        std::vector<std::optional<QByteArray>> buffers;
        std::vector<std::vector<bool>> blocks;
        qint64 downloaded = 0;
        qint64 wantedBytes = 0;
        int hashFailures = 0;
        // End offset of every file, in file order: a piece's files by search.
        std::vector<qint64> ends;
        Checked onChecked;
    };
    static QCoro::Task<bool> doAdd(std::shared_ptr<State> s, int index, qint64 offset, QByteArray data);
    bool onDisk(int index) const;

    std::shared_ptr<State> _s;
};

} // namespace zorbel
