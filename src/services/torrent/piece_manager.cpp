#include "services/torrent/piece_manager.h"

#include <algorithm>

#include "services/torrent/file_writer.h"
#include "services/torrent/sha1.h"

namespace zorbel {

namespace {

int blocksOf(qint64 size) { return int((size + PieceManager::kBlockSize - 1) / PieceManager::kBlockSize); }

} // namespace

PieceManager::PieceManager(TorrentMeta meta, std::shared_ptr<FileWriter> writer, QSet<QString> selected)
    : _s(std::make_shared<State>()) {
    _s->meta = std::move(meta);
    _s->writer = std::move(writer);
    _s->selected = std::move(selected);
    const int n = _s->meta.pieceCount();
    _s->have.assign(n, false);
    _s->wanted.assign(n, false);
    _s->open.resize(n);
    _s->copies.assign(n, 0);
    _s->blocks.resize(n);
    for (int i = 0; i < n; ++i) _s->blocks[i].assign(blocksOf(_s->meta.pieceSize(i)), Block::missing);
    // A piece is wanted when a selected file overlaps it (a file of length 0 when it lies strictly
    // inside the piece): each file marks its own pieces, so this is linear in files and pieces.
    const qint64 length = _s->meta.pieceLength;
    _s->ends.reserve(size_t(_s->meta.files.size()));
    for (const TorrentFileEntry &f : _s->meta.files) {
        _s->ends.push_back(f.offset + f.length);
        if (f.pad || !_s->selected.contains(f.path)) continue;
        qint64 first, last;
        if (f.length > 0) {
            first = f.offset / length;
            last = (f.offset + f.length - 1) / length;
        } else {
            first = last = f.offset / length;
            const qint64 start = first * length;
            if (!(start < f.offset && f.offset < start + _s->meta.pieceSize(int(std::min<qint64>(first, n))))) continue;
        }
        for (qint64 i = first; i <= last && i < n; ++i) _s->wanted[size_t(i)] = true;
    }
    for (int i = 0; i < n; ++i)
        if (_s->wanted[i]) _s->wantedBytes += _s->meta.pieceSize(i);
}

int PieceManager::blockCount(int index) const {
    if (index < 0 || index >= pieceCount()) return 0;
    return int(_s->blocks[index].size());
}

qint64 PieceManager::blockLength(int index, int block) const {
    return std::clamp<qint64>(_s->meta.pieceSize(index) - qint64(block) * kBlockSize, 0, kBlockSize);
}

bool PieceManager::isWanted(int index) const { return index >= 0 && index < pieceCount() && _s->wanted[index]; }

bool PieceManager::have(int index) const { return index >= 0 && index < pieceCount() && _s->have[index]; }

bool PieceManager::wantBlock(int index, int block) const {
    if (!isWanted(index) || _s->have[index]) return false;
    return block >= 0 && block < blockCount(index) && _s->blocks[index][block] == Block::missing;
}

bool PieceManager::isComplete() const {
    for (int i = 0; i < pieceCount(); ++i)
        if (_s->wanted[i] && !_s->have[i]) return false;
    return true;
}

QCoro::Task<bool> PieceManager::addBlock(int index, qint64 offset, QByteArray data) {
    auto task = doAdd(_s, index, offset, std::move(data));
    co_return co_await std::move(task);
}

QCoro::Task<bool> PieceManager::doAdd(std::shared_ptr<State> s, int index, qint64 offset, QByteArray data) {
    const int n = int(s->have.size());
    // Nobody asked for pieces that are not wanted: their blocks would count past the wanted bytes.
    if (index < 0 || index >= n || s->have[index] || !s->wanted[index]) co_return false;
    if (offset < 0 || offset % kBlockSize != 0) co_return false;
    const qint64 block = offset / kBlockSize;
    if (block >= qint64(s->blocks[index].size()) || s->blocks[index][block] != Block::missing) co_return false;
    const qint64 size = s->meta.pieceSize(index);
    if (data.size() != std::min(kBlockSize, size - block * kBlockSize)) co_return false;

    // To its place on the disk at once; the piece is hashed from what lines up.
    s->blocks[index][block] = Block::writing;
    const quint32 copy = s->copies[index];
    const qint64 at = qint64(index) * s->meta.pieceLength + offset;
    try {
        // At once when nothing is queued before it (the usual case), else in turn on the chain.
        if (!s->writer->writeNow(at, data, s->selected)) {
            auto write = s->writer->writePiece(at, data, s->selected);
            co_await std::move(write);
        }
    } catch (...) {
        // Wanted again, so a retry of the session fetches it.
        if (!s->have[index] && s->copies[index] == copy && s->blocks[index][block] == Block::writing)
            s->blocks[index][block] = Block::missing;
        throw;
    }
    // The piece may have verified or failed meanwhile (this block then counts for its next copy).
    if (s->have[index] || s->copies[index] != copy || s->blocks[index][block] != Block::writing) co_return false;
    s->blocks[index][block] = Block::received;
    if (!s->open[index]) s->open[index] = std::make_unique<Open>();
    Open &open = *s->open[index];
    if (!s->writer->canReadBack(at, data.size(), s->selected)) {
        s->keptBytes += data.size();
        open.kept.emplace(int(block), data);
    }
    co_return advance(*s, index, int(block), data);
}

bool PieceManager::advance(State &s, int index, int arrived, const QByteArray &data) {
    Open &open = *s.open[index];
    auto &blocks = s.blocks[index];
    const qint64 start = qint64(index) * s.meta.pieceLength;
    const auto bytesOf = [&](int b) -> QByteArray {
        if (b == arrived) return data;
        if (const auto kept = open.kept.find(b); kept != open.kept.end()) return kept->second;
        return s.writer->readBack(start + qint64(b) * kBlockSize, std::min(kBlockSize, s.meta.pieceSize(index) - qint64(b) * kBlockSize),
                                  s.selected);
    };
    while (open.hashed < int(blocks.size()) && blocks[size_t(open.hashed)] == Block::received) {
        open.hash.add(bytesOf(open.hashed));
        ++open.hashed;
    }
    if (open.hashed < int(blocks.size())) return false;

    const bool good = open.hash.result() == s.meta.pieceHash(index);
    if (s.onChecked) {
        // The callback may drop its interest in us: the state is held for it.
        const PieceManager::BlockHash blockHash = [&](int b) { return sha1(bytesOf(b)); };
        s.onChecked(index, good, blockHash);
    }
    forget(s, index);
    if (!good) {
        // Every block is wanted again; what the disk holds of it is overwritten by the next copy.
        std::fill(blocks.begin(), blocks.end(), Block::missing);
        ++s.copies[index];
        ++s.hashFailures;
        return false;
    }
    s.have[index] = true;
    s.downloaded += s.meta.pieceSize(index);
    return true;
}

void PieceManager::forget(State &s, int index) {
    if (!s.open[index]) return;
    for (const auto &[b, bytes] : s.open[index]->kept) s.keptBytes -= bytes.size();
    s.open[index].reset();
}

bool PieceManager::onDisk(int index) const {
    const qint64 start = qint64(index) * _s->meta.pieceLength;
    const qint64 end = start + _s->meta.pieceSize(index);
    const auto first = std::upper_bound(_s->ends.cbegin(), _s->ends.cend(), start);
    for (qsizetype i = first - _s->ends.cbegin(); i < _s->meta.files.size(); ++i) {
        const TorrentFileEntry &f = _s->meta.files[i];
        if (f.offset >= end) break;
        if (f.pad || !_s->selected.contains(f.path)) continue;
        // The file must exist and hold every byte of it that the piece covers.
        const qint64 need = std::min(end, f.offset + f.length) - f.offset;
        if (_s->writer->sizeOnDisk(f.path) < need) return false;
    }
    return true;
}

void PieceManager::applyResume(QByteArrayView bits) {
    for (int i = 0; i < pieceCount(); ++i) {
        if (!_s->wanted[i]) continue;
        if (i / 8 >= bits.size()) break;
        if (!(quint8(bits[i / 8]) & (0x80 >> (i % 8))) || _s->have[i]) continue;
        if (!onDisk(i)) continue;
        _s->have[i] = true;
        _s->downloaded += _s->meta.pieceSize(i);
        std::fill(_s->blocks[i].begin(), _s->blocks[i].end(), Block::received);
        forget(*_s, i);
    }
}

QByteArray PieceManager::resumeBits() const {
    QByteArray bits((pieceCount() + 7) / 8, '\0');
    for (int i = 0; i < pieceCount(); ++i)
        if (_s->have[i]) bits[i / 8] = char(quint8(bits[i / 8]) | (0x80 >> (i % 8)));
    return bits;
}

} // namespace zorbel
