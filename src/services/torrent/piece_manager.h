#pragma once

// The piece and block bookkeeping of one torrent session: which pieces are wanted (they touch a
// selected file), which 16 KiB blocks of each piece have arrived, and which pieces are verified
// (SHA-1, BEP 3). Also the bitfield kept in the resume file (most significant bit first, as the
// bitfield message).
//
// A block goes to its place on the disk as it arrives; a piece is hashed in order as its blocks
// line up (a block that came before the ones ahead of it is read back from the disk when its turn
// comes), so memory holds no piece, whatever its size: only the blocks of a piece that also covers
// a file not selected (they cannot be read back) are kept until the piece is checked. Bytes on the
// disk count only once their piece verified: the resume file claims nothing else.

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/torrent/sha1.h"
#include "services/torrent/torrent_meta.h"

namespace zorbel {

class FileWriter;

class PieceManager {
public:
    static constexpr qint64 kBlockSize = 16384;

    PieceManager(TorrentMeta meta, std::shared_ptr<FileWriter> writer, QSet<QString> selected);

    // Takes one block: writes it, and hashes what lines up. Completes with true when it completed a
    // piece that verified; false when the block was ignored, the piece is not complete yet, or the
    // piece failed its hash (then every block of it is wanted again). A failed write of the block
    // passes its failure on; the block is then wanted again.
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
    // Whether some of the piece's blocks arrived and it is not verified yet.
    bool isAssembling(int index) const { return index >= 0 && index < pieceCount() && _s->open[index] != nullptr; }
    // Bytes held in memory for pieces being assembled (blocks that cannot be read back).
    qint64 keptBytes() const { return _s->keptBytes; }
    // Called when a piece is complete and checked, before it is thrown away or counted: its index,
    // whether its hash matched, and the SHA-1 of one of its blocks on request (read back; valid
    // during the call only).
    using BlockHash = std::function<QByteArray(int block)>;
    using Checked = std::function<void(int index, bool good, const BlockHash &blockHash)>;
    void setOnChecked(Checked callback) { _s->onChecked = std::move(callback); }

private:
    // A block is missing, being written, or on the disk (received).
    enum class Block : quint8 { missing, writing, received };
    // A piece being assembled: its blocks hashed so far (in order) and the hash of them; the
    // blocks that cannot be read back.
    struct Open {
        int hashed = 0;
        Sha1 hash;
        std::unordered_map<int, QByteArray> kept;
    };
    struct State {
        TorrentMeta meta;
        std::shared_ptr<FileWriter> writer;
        QSet<QString> selected;
        std::vector<bool> have;
        std::vector<bool> wanted;
        std::vector<std::unique_ptr<Open>> open;
        std::vector<std::vector<Block>> blocks;
        // Per piece, how many copies of it failed: a write that ends after its piece failed
        // belongs to the old copy.
        std::vector<quint32> copies;
        qint64 keptBytes = 0;
        qint64 downloaded = 0;
        qint64 wantedBytes = 0;
        int hashFailures = 0;
        // End offset of every file, in file order: a piece's files by search.
        std::vector<qint64> ends;
        Checked onChecked;
    };
    static QCoro::Task<bool> doAdd(std::shared_ptr<State> s, int index, qint64 offset, QByteArray data);
    // Hashes the received blocks that line up; true when the piece is complete and verified.
    static bool advance(State &s, int index, int arrived, const QByteArray &data);
    static void forget(State &s, int index);
    bool onDisk(int index) const;

    std::shared_ptr<State> _s;
};

} // namespace zorbel
