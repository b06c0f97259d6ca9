#pragma once

// The pieces the MP4 muxer and the M4A extractor read and build ISO/IEC 14496-12 boxes with:
// big-endian reads and writes, the child scan of a box held in memory, the header of a box at the
// top level of a file, and the box builder. Pure but for readBoxHeader, which reads the file it is
// given; both classes are built on them, and tests and the fuzz targets check them one by one.
//
// Every read and write is checked against the bytes at hand (std::out_of_range); the scans stop
// where a size does not fit, never past their range.

#include <QByteArray>
#include <QList>

#include <optional>

class QFile;

namespace zorbel::mp4 {

// 32-bit big-endian unsigned read. Throws std::out_of_range when the 4 bytes are not all inside.
quint32 readU32(const QByteArray &bytes, qint64 offset);
// The same for 64 bits.
quint64 readU64(const QByteArray &bytes, qint64 offset);
// Writes `value` big-endian over the 4 (8) bytes at `offset`. Throws std::out_of_range when they
// are not all inside.
void writeU32(QByteArray &bytes, qint64 offset, quint32 value);
void writeU64(QByteArray &bytes, qint64 offset, quint64 value);
// The 4 big-endian bytes of `value`.
QByteArray u32Bytes(quint32 value);

// A box with an 8-byte header: 32-bit size (8 + the children's lengths), the type, the children.
// Throws std::length_error when the result cannot be described by a 32-bit size.
QByteArray box(const char *type, const QList<QByteArray> &children);

// One child box found in a byte array: [start, end) inside the array.
struct BoxRef {
    QByteArray type;
    qint64 start = 0;
    qint64 end = 0;
    qint64 size() const { return end - start; }
};
// The children in [from, to), 32-bit sizes only. The list ends at a child whose size is below 8 or
// that would run past `to`.
QList<BoxRef> children(const QByteArray &bytes, qint64 from, qint64 to);

// The header of a box at the top level of a file: its type, its size (the 64-bit form read; a size
// field of 0, "to the end of the file", made the real size) and the size of the header itself.
struct BoxHeader {
    QByteArray type;
    qint64 size = 0;
    int headerSize = 8; // 16 with a 64-bit size
    bool runsToEnd = false;
};
// The header from `head`, the first bytes of the box (up to 16 are looked at), with `room` bytes
// from the box's start to the end of the file. nullopt where a walk over the file's boxes has to
// stop: fewer than 8 header bytes, a 64-bit size that is missing or beyond qint64, or a size
// smaller than its header. A size running past the end of the file is returned as it is.
std::optional<BoxHeader> parseBoxHeader(const QByteArray &head, qint64 room);
// The same for the box at `offset` in a file of `length` bytes, read from `file`. Fails with
// FilesystemError when the file cannot be read.
std::optional<BoxHeader> readBoxHeader(QFile &file, qint64 offset, qint64 length);

} // namespace zorbel::mp4
