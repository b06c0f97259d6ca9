#pragma once

// Joins the video and the audio of one HLS presentation, each an MPEG transport stream
// (ISO/IEC 13818-1), into one transport stream, without decoding anything: one program whose table
// lists the video input's elementary streams and then the audio input's (an audio PID that the video
// already uses is moved to a free one), and the inputs' packets interleaved by time.
//
// Both inputs are renditions of one presentation, so their time stamps run on one clock (HLS
// requires renditions to be aligned in time). The packets of each input are taken in runs, one PES packet at a
// time (its first transport packet up to the next PES start of that input); the run whose decoding
// time (DTS, else PTS; 33 bits, unwrapped) is earlier goes first, the video on equal times. Every
// transport packet of an elementary stream is copied byte for byte (its continuity counter stays
// that of its input); the inputs' own PAT and PMT are dropped and ours are written at the start and
// wherever the video input had its PAT (at the head of each of its segments). Other packets (SDT,
// null packets, an audio input's own PCR PID) are dropped.
//
// Media bytes are never held whole: each input streams through one buffer of 1 MiB, and the output
// through another.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"

namespace zorbel {

// A joining failure. message() is the message alone; the text form is "TsJoinException: " + message.
class TsJoinException : public ZorbelError {
public:
    explicit TsJoinException(QString message);
    QString toString() const override { return _text; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _text;
    std::string _utf8;
};

class TsJoiner {
public:
    using IsCancelled = std::function<bool()>;
    using OnProgress = std::function<void(qint64 done, qint64 total)>;

    static constexpr int kPacket = 188;
    // An input must give its program tables (PAT and PMT) within its first bytes (HLS puts them at the
    // head of every segment).
    static constexpr qint64 kTableScan = 16 * 1024 * 1024;

    // Writes outputPath (created or truncated) from the two inputs. isCancelled is polled before each
    // run of packets; onProgress gets (input bytes read, both inputs' bytes). Fails with
    // TsJoinException ("cancelled", or what is wrong with an input), or FilesystemError when a file
    // cannot be opened, read or written; a half-written output is left for the caller to delete.
    static QCoro::Task<void> join(QString videoPath, QString audioPath, QString outputPath, IsCancelled isCancelled = {},
                                  OnProgress onProgress = {});

    // True when the file starts as a transport stream does: a sync byte at 0 and, when the file is
    // longer than one packet, at 188.
    static bool isTransportStream(const QString &path);
};

// The pieces the joiner reads and writes transport streams with: the program tables (PAT and PMT)
// and their CRC, and the time stamps of PES packets. Pure; the joiner is built on them, and tests and
// the fuzz target check them one by one.
namespace ts {

// One elementary stream of a program table.
struct Stream {
    quint8 type = 0;
    quint16 pid = 0;
    QByteArray info; // its descriptors, as they stand
    bool operator==(const Stream &) const = default;
};
struct Program {
    quint16 transportStreamId = 1;
    quint16 number = 1;
    quint16 pmtPid = 0;
    quint16 pcrPid = 0x1fff;
    QByteArray info; // the program's descriptors
    QList<Stream> streams;
};

// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, initial value all ones, no reflection); a
// section with its CRC appended gives 0.
quint32 crc32(const char *data, qsizetype size);
// The PMT PID of the first program of a PAT section (whole, CRC included); nullopt when the
// section is not a valid PAT or names no program.
std::optional<std::pair<quint16, quint16>> parsePat(const QByteArray &section); // {ts id, PMT PID}
// The program of a PMT section (whole, CRC included); nullopt when it is not a valid PMT.
std::optional<Program> parsePmt(const QByteArray &section);
// The sections of our tables.
QByteArray patSection(const Program &program);
// Throws TsJoinException when the table would pass the 1021 bytes a section may hold.
QByteArray pmtSection(const Program &program);
// The decoding time of the PES packet that starts in this transport packet (DTS, else PTS), or
// nullopt when none starts there or it carries no time stamp.
std::optional<qint64> pesTime(const char *packet);
// The value of raw + k * 2^33 nearest to `reference`.
qint64 unwrap(qint64 raw, qint64 reference);

} // namespace ts

} // namespace zorbel
