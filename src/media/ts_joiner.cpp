#include "media/ts_joiner.h"

#include "core/async.h"
#include "core/file_io.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace zorbel {

using namespace file_io;

TsJoinException::TsJoinException(QString message)
    : ZorbelError(message), _text(QStringLiteral("TsJoinException: ") + message), _utf8(_text.toStdString()) {}

namespace {

constexpr int kPacket = TsJoiner::kPacket;
constexpr qint64 kBufferSize = 1024 * 1024;
// The join hands the event loop a turn after this many input bytes, and reports its progress.
constexpr qint64 kYieldBytes = 4 * 1024 * 1024;
constexpr quint16 kPatPid = 0x0000;
constexpr quint16 kNullPid = 0x1fff;
constexpr qint64 kWrap = qint64(1) << 33;
// What a section may hold after its three header bytes (ISO/IEC 13818-1, PAT and PMT).
constexpr int kMaxSectionLength = 1021;

quint16 pidOf(const char *packet) { return quint16((uchar(packet[1]) & 0x1f) << 8 | uchar(packet[2])); }
bool startsUnit(const char *packet) { return uchar(packet[1]) & 0x40; }

void setPid(char *packet, quint16 pid) {
    packet[1] = char((uchar(packet[1]) & 0xe0) | ((pid >> 8) & 0x1f));
    packet[2] = char(pid & 0xff);
}

// The payload of a packet: [offset, 188); nullopt when it has none (adaptation field only, a
// reserved control value, or an adaptation field that fills the packet).
std::optional<int> payloadOffset(const char *packet) {
    const int control = (uchar(packet[3]) >> 4) & 0x3;
    if (control == 0 || control == 2) return std::nullopt;
    int at = 4;
    if (control == 3) at += 1 + uchar(packet[4]);
    if (at >= kPacket) return std::nullopt;
    return at;
}

quint16 u16(const QByteArray &b, qsizetype at) { return quint16(uchar(b[at]) << 8 | uchar(b[at + 1])); }
void putU16(QByteArray &b, quint16 v) {
    b.append(char(v >> 8));
    b.append(char(v & 0xff));
}

// The whole sections of one PSI PID, gathered across its packets.
class SectionAssembler {
public:
    // Feeds one packet of the PID; gives back the sections it completes.
    QList<QByteArray> feed(const char *packet) {
        QList<QByteArray> done;
        const auto at = payloadOffset(packet);
        if (!at) return done;
        const char *p = packet + *at;
        int n = kPacket - *at;
        if (startsUnit(packet)) {
            const int pointer = uchar(p[0]);
            ++p;
            --n;
            if (pointer > n) {
                _data.clear();
                _active = false;
                return done;
            }
            // The bytes before the pointer end the section in progress.
            if (_active) {
                _data.append(p, pointer);
                collect(done);
            }
            p += pointer;
            n -= pointer;
            _data.clear();
            _active = true;
        } else if (!_active) {
            return done;
        }
        _data.append(p, n);
        collect(done);
        return done;
    }

private:
    // Takes every whole section off the front; stuffing (0xff) ends the packet's sections.
    void collect(QList<QByteArray> &done) {
        while (_active) {
            if (_data.isEmpty()) return;
            if (uchar(_data[0]) == 0xff) {
                _active = false;
                _data.clear();
                return;
            }
            if (_data.size() < 3) return;
            const int length = ((uchar(_data[1]) & 0x0f) << 8) | uchar(_data[2]);
            if (length > kMaxSectionLength) {
                _active = false;
                _data.clear();
                return;
            }
            if (_data.size() < 3 + length) return;
            done.append(_data.left(3 + length));
            _data.remove(0, 3 + length);
        }
    }

    QByteArray _data;
    bool _active = false;
};

// Packets of one input, read in order through one buffer. A byte that is no sync byte where a
// packet should start makes the reader look for the next place where two packets start in a row.
class PacketReader {
public:
    explicit PacketReader(const QString &path) : _file(openRead(path)), _length(_file->size()) {
        _buffer.resize(kBufferSize);
    }

    qint64 length() const { return _length; }
    qint64 consumed() const { return _fileOffset - (_end - _pos); }

    void rewind() {
        _fileOffset = 0;
        _pos = _end = 0;
    }

    // The next packet (valid until the next call), or nullptr at the end of the input.
    const char *next() {
        for (;;) {
            if (_end - _pos < 2 * kPacket && !_eof()) fill();
            if (_end - _pos < kPacket) return nullptr;
            const char *p = _buffer.constData() + _pos;
            // A packet counts when the next one starts in step too (or it is the last one).
            if (p[0] == 0x47 && (_end - _pos < 2 * kPacket || p[kPacket] == 0x47)) {
                _pos += kPacket;
                return p;
            }
            // Lost sync: one byte on, and look again.
            ++_pos;
        }
    }

private:
    bool _eof() const { return _fileOffset >= _length; }
    void fill() {
        const qint64 keep = _end - _pos;
        if (keep > 0 && _pos > 0) std::memmove(_buffer.data(), _buffer.constData() + _pos, size_t(keep));
        _pos = 0;
        _end = keep;
        while (_end < _buffer.size() && !_eof()) {
            const qint64 got = readAt(*_file, _fileOffset, _buffer.data() + _end, _buffer.size() - _end);
            if (got <= 0) {
                _fileOffset = _length; // the file shrank under us: what was read is all there is
                break;
            }
            _fileOffset += got;
            _end += got;
        }
    }

    std::unique_ptr<QFile> _file;
    qint64 _length = 0;
    QByteArray _buffer;
    qint64 _fileOffset = 0; // of the byte after the buffer's end
    qint64 _pos = 0;
    qint64 _end = 0;
};

// One input in the join.
struct Source {
    const char *role; // "video" or "audio", for messages
    std::unique_ptr<PacketReader> reader;
    ts::Program program;
    QSet<quint16> streamPids; // elementary streams, by input PID
    QSet<quint16> keep;       // every PID copied (the streams; the video's PCR PID)
    QHash<quint16, quint16> remap;
    SectionAssembler pmt;
    // The next run's first packet and its time.
    QByteArray head;
    bool hasHead = false;
    std::optional<qint64> time; // unwrapped, of the last run that had one
    bool tablesSeen = false;    // a PAT passed since the last run was taken

    // The streams a PMT lists, compared by PID and type.
    static QList<QPair<quint16, quint8>> layout(const ts::Program &p) {
        QList<QPair<quint16, quint8>> out;
        for (const auto &s : p.streams) out.append({s.pid, s.type});
        return out;
    }
};

// Reads an input's PAT and PMT within its first kTableScan bytes; the reader is rewound after.
ts::Program readTables(Source &source) {
    PacketReader &reader = *source.reader;
    SectionAssembler pat;
    SectionAssembler pmt;
    std::optional<std::pair<quint16, quint16>> patFound;
    bool sawPacket = false;
    while (const char *packet = reader.next()) {
        sawPacket = true;
        if (reader.consumed() > TsJoiner::kTableScan) break;
        const quint16 pid = pidOf(packet);
        if (!patFound && pid == kPatPid) {
            for (const QByteArray &section : pat.feed(packet))
                if (!patFound) patFound = ts::parsePat(section);
        } else if (patFound && pid == patFound->second) {
            for (const QByteArray &section : pmt.feed(packet)) {
                auto program = ts::parsePmt(section);
                if (!program) continue;
                program->transportStreamId = patFound->first;
                program->pmtPid = pid;
                reader.rewind();
                return *program;
            }
        }
    }
    if (!sawPacket) throw TsJoinException(QStringLiteral("the %1 is not an MPEG transport stream").arg(QLatin1String(source.role)));
    throw TsJoinException(QStringLiteral("the %1 has no program table in its first %2 MB")
                              .arg(QLatin1String(source.role))
                              .arg(TsJoiner::kTableScan / (1024 * 1024)));
}

// Packets carrying one section on `pid`, the first with the unit-start flag and a pointer of 0.
void packetize(QByteArray &out, quint16 pid, const QByteArray &section, quint8 &counter) {
    qsizetype at = 0;
    bool first = true;
    while (at < section.size() || first) {
        char packet[kPacket];
        std::memset(packet, 0xff, sizeof packet);
        packet[0] = 0x47;
        packet[1] = char((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1f));
        packet[2] = char(pid & 0xff);
        packet[3] = char(0x10 | (counter & 0x0f));
        counter = quint8((counter + 1) & 0x0f);
        int room = kPacket - 4;
        char *p = packet + 4;
        if (first) {
            *p++ = 0;
            --room;
        }
        const qsizetype n = std::min<qsizetype>(room, section.size() - at);
        std::memcpy(p, section.constData() + at, size_t(n));
        at += n;
        first = false;
        out.append(packet, kPacket);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tables

quint32 ts::crc32(const char *data, qsizetype size) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : (c << 1);
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (qsizetype i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ uchar(data[i])) & 0xff];
    return crc;
}

namespace {

// A whole section with the syntax of PAT and PMT: its table id, a length that covers the bytes and a
// CRC that checks.
bool validSection(const QByteArray &section, quint8 tableId, int minimum) {
    if (section.size() < minimum || uchar(section[0]) != tableId || !(uchar(section[1]) & 0x80)) return false;
    const int length = ((uchar(section[1]) & 0x0f) << 8) | uchar(section[2]);
    if (length + 3 != section.size()) return false;
    return ts::crc32(section.constData(), section.size()) == 0;
}

} // namespace

std::optional<std::pair<quint16, quint16>> ts::parsePat(const QByteArray &section) {
    if (!validSection(section, 0x00, 12)) return std::nullopt;
    const quint16 tsId = u16(section, 3);
    for (qsizetype at = 8; at + 4 <= section.size() - 4; at += 4) {
        const quint16 number = u16(section, at);
        const quint16 pid = u16(section, at + 2) & 0x1fff;
        if (number != 0) return std::pair{tsId, pid};
    }
    return std::nullopt;
}

std::optional<ts::Program> ts::parsePmt(const QByteArray &section) {
    if (!validSection(section, 0x02, 16)) return std::nullopt;
    Program program;
    program.number = u16(section, 3);
    program.pcrPid = u16(section, 8) & 0x1fff;
    const int infoLength = u16(section, 10) & 0x0fff;
    const qsizetype end = section.size() - 4; // the CRC
    qsizetype at = 12;
    if (at + infoLength > end) return std::nullopt;
    program.info = section.mid(at, infoLength);
    at += infoLength;
    while (at + 5 <= end) {
        Stream stream;
        stream.type = quint8(section[at]);
        stream.pid = u16(section, at + 1) & 0x1fff;
        const int esInfo = u16(section, at + 3) & 0x0fff;
        at += 5;
        if (at + esInfo > end) return std::nullopt;
        stream.info = section.mid(at, esInfo);
        at += esInfo;
        program.streams.append(std::move(stream));
    }
    return program;
}

namespace {

QByteArray finishSection(quint8 tableId, const QByteArray &body) {
    const qsizetype length = body.size() + 4;
    if (length > kMaxSectionLength) throw TsJoinException(QStringLiteral("the joined program table is too large"));
    QByteArray section;
    section.append(char(tableId));
    putU16(section, quint16(0xb000 | length));
    section.append(body);
    const quint32 crc = ts::crc32(section.constData(), section.size());
    putU16(section, quint16(crc >> 16));
    putU16(section, quint16(crc & 0xffff));
    return section;
}

} // namespace

QByteArray ts::patSection(const Program &program) {
    QByteArray body;
    putU16(body, program.transportStreamId);
    body.append(char(0xc1)); // version 0, current
    body.append(char(0));    // section 0 of 0
    body.append(char(0));
    putU16(body, program.number);
    putU16(body, quint16(0xe000 | program.pmtPid));
    return finishSection(0x00, body);
}

QByteArray ts::pmtSection(const Program &program) {
    QByteArray body;
    putU16(body, program.number);
    body.append(char(0xc1));
    body.append(char(0));
    body.append(char(0));
    putU16(body, quint16(0xe000 | program.pcrPid));
    if (program.info.size() > 0x0fff) throw TsJoinException(QStringLiteral("the joined program table is too large"));
    putU16(body, quint16(0xf000 | program.info.size()));
    body.append(program.info);
    for (const Stream &s : program.streams) {
        if (s.info.size() > 0x0fff) throw TsJoinException(QStringLiteral("the joined program table is too large"));
        body.append(char(s.type));
        putU16(body, quint16(0xe000 | s.pid));
        putU16(body, quint16(0xf000 | s.info.size()));
        body.append(s.info);
    }
    return finishSection(0x02, body);
}

// ---------------------------------------------------------------------------------------------
// Time stamps

std::optional<qint64> ts::pesTime(const char *packet) {
    if (!startsUnit(packet)) return std::nullopt;
    const auto at = payloadOffset(packet);
    if (!at) return std::nullopt;
    const auto *p = reinterpret_cast<const uchar *>(packet + *at);
    const int n = kPacket - *at;
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) return std::nullopt;
    const uchar streamId = p[3];
    // Streams whose PES header has no optional fields.
    if (streamId == 0xbc || streamId == 0xbe || streamId == 0xbf || streamId == 0xf0 || streamId == 0xf1 ||
        streamId == 0xff || streamId == 0xf2 || streamId == 0xf8)
        return std::nullopt;
    if ((p[6] & 0xc0) != 0x80) return std::nullopt;
    const int flags = p[7] >> 6;
    const auto stamp = [p](int from) {
        return (qint64(p[from] >> 1) & 0x7) << 30 | qint64(p[from + 1]) << 22 | qint64(p[from + 2] >> 1) << 15 |
               qint64(p[from + 3]) << 7 | qint64(p[from + 4] >> 1);
    };
    if (flags == 3 && n >= 19) return stamp(14);
    if ((flags & 2) && n >= 14) return stamp(9);
    return std::nullopt;
}

qint64 ts::unwrap(qint64 raw, qint64 reference) {
    // raw is below 2^33; the candidates raw + k * 2^33 next to the reference.
    const qint64 k = (reference - raw) / kWrap;
    qint64 best = raw + k * kWrap;
    for (const qint64 candidate : {best - kWrap, best + kWrap})
        if (std::abs(candidate - reference) < std::abs(best - reference)) best = candidate;
    return best;
}

// ---------------------------------------------------------------------------------------------
// The join

bool TsJoiner::isTransportStream(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray start = f.read(kPacket + 1);
    if (start.isEmpty() || start[0] != 0x47) return false;
    return start.size() <= kPacket || start[kPacket] == 0x47;
}

namespace {

// The joined file, written through one buffer that is kept for the whole join.
class Output {
public:
    explicit Output(QFile &file) : _file(file), _buffer(kBufferSize, Qt::Uninitialized) {}
    // One packet of an input, its PID moved when the join moves it.
    void add(const Source &s, const char *packet) {
        char *to = room();
        std::memcpy(to, packet, kPacket);
        const quint16 pid = pidOf(packet);
        if (const auto moved = s.remap.constFind(pid); moved != s.remap.constEnd() && *moved != pid) setPid(to, *moved);
    }
    // Packets of our own (the tables).
    void addOwn(const QByteArray &packets) {
        for (qsizetype at = 0; at + kPacket <= packets.size(); at += kPacket) std::memcpy(room(), packets.constData() + at, kPacket);
    }
    void drain() {
        if (_used == 0) return;
        writeAll(_file, _buffer.constData(), _used);
        _used = 0;
    }

private:
    // The place of the next packet.
    char *room() {
        if (_used + kPacket > _buffer.size()) drain();
        char *to = _buffer.data() + _used;
        _used += kPacket;
        return to;
    }

    QFile &_file;
    QByteArray _buffer;
    qsizetype _used = 0;
};

// Reads an input up to the first packet of its next run (kept in `head`). The packets on the way
// that belong to the run in progress go to `out` (PIDs moved as the join wants); without `out`
// (before the first run) they are dropped, as are tables and every PID the join does not keep. A
// PAT on the way is noted; a PMT that lists other streams than the first fails the join.
void pump(Source &s, Output *out) {
    s.hasHead = false;
    while (const char *packet = s.reader->next()) {
        const quint16 pid = pidOf(packet);
        if (s.streamPids.contains(pid) && startsUnit(packet)) {
            s.head = QByteArray(packet, kPacket);
            s.hasHead = true;
            return;
        }
        if (pid == kPatPid) {
            s.tablesSeen = true;
        } else if (pid == s.program.pmtPid) {
            for (const QByteArray &section : s.pmt.feed(packet)) {
                const auto program = ts::parsePmt(section);
                if (program && Source::layout(*program) != Source::layout(s.program))
                    throw TsJoinException(QStringLiteral("the %1 changes its streams part way").arg(QLatin1String(s.role)));
            }
        } else if (out && s.keep.contains(pid)) {
            out->add(s, packet);
        }
    }
}

// The time of an input's head, unwrapped against `reference` (its last time, or the other input's).
void stampHead(Source &s, std::optional<qint64> reference) {
    const auto raw = ts::pesTime(s.head.constData());
    if (!raw) return; // a run without a time stamp keeps the last one
    const std::optional<qint64> ref = s.time ? s.time : reference;
    s.time = ref ? ts::unwrap(*raw, *ref) : *raw;
}

} // namespace

QCoro::Task<void> TsJoiner::join(QString videoPath, QString audioPath, QString outputPath, IsCancelled isCancelled,
                                 OnProgress onProgress) {
    auto video = std::make_shared<Source>();
    auto audio = std::make_shared<Source>();
    video->role = "video";
    audio->role = "audio";
    video->reader = std::make_unique<PacketReader>(videoPath);
    audio->reader = std::make_unique<PacketReader>(audioPath);
    video->program = readTables(*video);
    audio->program = readTables(*audio);
    if (video->program.streams.isEmpty()) throw TsJoinException(QStringLiteral("the video lists no stream"));
    if (audio->program.streams.isEmpty()) throw TsJoinException(QStringLiteral("the audio lists no stream"));

    // The joined program: the video's, then the audio's streams, each audio PID that is taken moved
    // to the lowest free one from 0x100 on.
    ts::Program joined = video->program;
    QSet<quint16> taken{kPatPid, kNullPid, joined.pmtPid, joined.pcrPid};
    for (quint16 pid = 0x0001; pid < 0x0010; ++pid) taken.insert(pid);
    for (const ts::Stream &s : video->program.streams) {
        taken.insert(s.pid);
        video->streamPids.insert(s.pid);
        video->keep.insert(s.pid);
    }
    if (video->program.pcrPid != kNullPid) video->keep.insert(video->program.pcrPid);
    QSet<quint16> audioOwn;
    for (const ts::Stream &s : audio->program.streams) audioOwn.insert(s.pid);
    for (ts::Stream s : audio->program.streams) {
        if (audio->streamPids.contains(s.pid)) continue; // listed twice
        audio->streamPids.insert(s.pid);
        audio->keep.insert(s.pid);
        quint16 pid = s.pid;
        if (taken.contains(pid)) {
            pid = 0x0100;
            while (pid < kNullPid && (taken.contains(pid) || audioOwn.contains(pid))) ++pid;
            if (pid >= kNullPid) throw TsJoinException(QStringLiteral("no free PID for the audio"));
        }
        taken.insert(pid);
        audio->remap.insert(s.pid, pid);
        s.pid = pid;
        joined.streams.append(std::move(s));
    }
    const QByteArray pat = ts::patSection(joined);
    const QByteArray pmt = ts::pmtSection(joined);

    QFile output(outputPath);
    openWrite(output);
    std::exception_ptr failure;
    try {
        Output out(output);
        quint8 patCounter = 0, pmtCounter = 0;
        const auto writeTables = [&] {
            QByteArray tables;
            packetize(tables, kPatPid, pat, patCounter);
            packetize(tables, joined.pmtPid, pmt, pmtCounter);
            out.addOwn(tables);
        };
        const qint64 total = video->reader->length() + audio->reader->length();
        qint64 reported = 0;

        pump(*video, nullptr);
        if (video->hasHead) stampHead(*video, std::nullopt);
        pump(*audio, nullptr);
        if (audio->hasHead) stampHead(*audio, video->time);
        writeTables();
        video->tablesSeen = false;

        while (video->hasHead || audio->hasHead) {
            if (isCancelled && isCancelled()) throw TsJoinException(QStringLiteral("cancelled"));
            const bool takeVideo =
                !audio->hasHead || (video->hasHead && (!video->time || !audio->time || *video->time <= *audio->time));
            Source &s = takeVideo ? *video : *audio;
            if (video->tablesSeen) {
                writeTables();
                video->tablesSeen = false;
            }
            // The run: its first packet, then the input's packets up to its next PES start.
            out.add(s, s.head.constData());
            pump(s, &out);
            if (s.hasHead) stampHead(s, takeVideo ? audio->time : video->time);

            const qint64 done = video->reader->consumed() + audio->reader->consumed();
            if (done - reported >= kYieldBytes) {
                reported = done;
                if (onProgress) onProgress(done, total);
                co_await delay(std::chrono::milliseconds(0));
            }
        }
        out.drain();
        flush(output);
        if (onProgress) onProgress(total, total);
    } catch (...) {
        failure = std::current_exception();
    }
    output.close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
