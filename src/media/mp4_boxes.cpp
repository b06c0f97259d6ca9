/*
 * Reads and builds the size-and-type boxes of an MP4 file, with big-endian numbers. The field
 * readers and writers check their range and throw std::out_of_range, whereas the header parser
 * answers a malformed header with nullopt and the child scan just stops early.
 */
#include "media/mp4_boxes.h"

#include "core/file_io.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zorbel::mp4 {

quint32 readU32(const QByteArray &bytes, qint64 offset) {
    // Subtracting from the size keeps a huge offset from overflowing; an array under 4 bytes makes
    // the bound negative, so every offset is refused.
    if (offset < 0 || offset > bytes.size() - 4) throw std::out_of_range("MP4 field out of range");
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData()) + offset;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

quint64 readU64(const QByteArray &bytes, qint64 offset) {
    return (quint64(readU32(bytes, offset)) << 32) | readU32(bytes, offset + 4);
}

void writeU32(QByteArray &bytes, qint64 offset, quint32 value) {
    if (offset < 0 || offset + 4 > bytes.size()) throw std::out_of_range("MP4 field out of range");
    auto *p = reinterpret_cast<uchar *>(bytes.data()) + offset;
    p[0] = uchar(value >> 24);
    p[1] = uchar(value >> 16);
    p[2] = uchar(value >> 8);
    p[3] = uchar(value);
}

void writeU64(QByteArray &bytes, qint64 offset, quint64 value) {
    // Checks all 8 bytes up front, so a throw never leaves only the high half written.
    if (offset < 0 || offset + 8 > bytes.size()) throw std::out_of_range("MP4 field out of range");
    writeU32(bytes, offset, quint32(value >> 32));
    writeU32(bytes, offset + 4, quint32(value));
}

QByteArray u32Bytes(quint32 value) {
    QByteArray out(4, '\0');
    writeU32(out, 0, value);
    return out;
}

QByteArray box(const char *type, const QList<QByteArray> &children) {
    // The size field counts its own 8-byte header: a 12-byte body gives 20.
    qint64 size = 8;
    for (const auto &c : children) size += c.size();
    if (size > qint64(std::numeric_limits<quint32>::max())) throw std::length_error("MP4 box too large");
    QByteArray out;
    out.reserve(size);
    out += u32Bytes(quint32(size));
    out += QByteArray(type, 4);
    for (const auto &c : children) out += c;
    return out;
}

QList<BoxRef> children(const QByteArray &bytes, qint64 from, qint64 to) {
    QList<BoxRef> out;
    to = std::min<qint64>(to, bytes.size());
    qint64 pos = std::max<qint64>(from, 0);
    while (pos + 8 <= to) {
        const qint64 size = readU32(bytes, pos);
        // Sizes 0 and 1, the special forms parseBoxHeader accepts, end the scan here too; callers
        // get the boxes found so far, with no error.
        if (size < 8 || size > to - pos) break;
        out.append(BoxRef{bytes.mid(pos + 4, 4), pos, pos + size});
        pos += size;
    }
    return out;
}

std::optional<BoxHeader> parseBoxHeader(const QByteArray &head, qint64 room) {
    if (head.size() < 8) return std::nullopt;
    BoxHeader header{head.mid(4, 4), readU32(head, 0)};
    if (header.size == 1) {
        if (head.size() < 16) return std::nullopt;
        const quint64 big = readU64(head, 8);
        // A larger value would turn negative in the signed size.
        if (big > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        header.size = qint64(big);
        header.headerSize = 16;
    } else if (header.size == 0) {
        header.size = room;
        header.runsToEnd = true;
    }
    // Catches a 64-bit form claiming, say, 10 bytes when its header alone takes 16. A size beyond
    // room still passes, so callers must compare it themselves.
    if (header.size < header.headerSize) return std::nullopt;
    return header;
}

std::optional<BoxHeader> readBoxHeader(QFile &file, qint64 offset, qint64 length) {
    // Near the end of the file fewer than 16 bytes are requested, which is enough for a box with a
    // 32-bit size.
    return parseBoxHeader(file_io::readBytes(file, offset, std::min<qint64>(16, length - offset)), length - offset);
}

} // namespace zorbel::mp4
