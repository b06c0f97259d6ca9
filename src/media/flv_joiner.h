#pragma once

// Joins the parts of one video that a site serves as several FLV files in a row (each a few
// minutes of the whole, each starting at time 0) into one FLV file, without decoding anything
// (Adobe Flash Video File Format, version 10, annex E).
//
// The first part's header is kept; every audio and video tag of every part is copied byte for
// byte, its time stamp moved on by the length of the parts before it (a part ends one frame after
// its last tag, the frame being the gap between its last two tags of that kind). A later part's
// codec configuration (an AVC, HEVC or AAC sequence header) that repeats the one in force is left
// out, and so is the end-of-sequence tag a muxer writes at the end of each part. Script tags
// (onMetaData) are left out: each describes its own part alone, and a player would take the first
// one's duration for the whole file's.
//
// Media bytes are never held whole: each part streams through one buffer of 1 MiB, and one tag at
// a time (at most 16 MiB, as the format bounds it) is held.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"

namespace zorbel {

// A joining failure. message() is the message alone; the text form is "FlvJoinException: " + message.
class FlvJoinException : public ZorbelError {
public:
    explicit FlvJoinException(QString message);
    QString toString() const override { return _text; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _text;
    std::string _utf8;
};

class FlvJoiner {
public:
    using IsCancelled = std::function<bool()>;
    using OnProgress = std::function<void(qint64 done, qint64 total)>;

    // The most parts one file is made of.
    static constexpr int kMaxParts = 64;

    // Writes outputPath (created or truncated) from the parts, in their order. isCancelled is polled
    // between runs of tags; onProgress gets (part bytes read, all parts' bytes). Fails with
    // FlvJoinException ("cancelled", or what is wrong with a part), or FilesystemError when a file
    // cannot be opened, read or written; a half-written output is left for the caller to delete.
    static QCoro::Task<void> join(QStringList partPaths, QString outputPath, IsCancelled isCancelled = {},
                                  OnProgress onProgress = {});
};

// The pieces the joiner is made of, over bytes from any source: the tests and the fuzz target
// drive them with bytes in memory.
namespace flv {

// Gives up to `length` bytes into `into`: the count given, 0 at the end.
using Read = std::function<qint64(char *into, qint64 length)>;
// Takes all `length` bytes.
using Write = std::function<void(const char *data, qint64 length)>;

// One tag of a part as it stands: its kind (8 audio, 9 video, 18 script, other kinds as they are),
// its time stamp in milliseconds, and its body.
struct Tag {
    quint8 type = 0;
    qint64 timestamp = 0;
    QByteArray data;
};

// The tags of one part, one after the other. The constructor reads the file header; both fail
// with FlvJoinException naming the part when its bytes are no FLV file or stop inside a tag.
class PartReader {
public:
    PartReader(Read read, QString name);
    // The header's flags (0x04 audio, 0x01 video).
    quint8 flags() const { return _flags; }
    // The next tag, or none at the end of the part.
    std::optional<Tag> next();
    // Bytes read so far.
    qint64 consumed() const { return _consumed; }

private:
    qint64 readUpTo(char *into, qint64 length);
    void readExactly(char *into, qint64 length, const char *what);

    Read _read;
    QString _name;
    quint8 _flags = 0;
    qint64 _consumed = 0;
    bool _ended = false;
};

// Writes the joined file: the header with the first part's flags, then each part's tags re-timed.
class Joiner {
public:
    explicit Joiner(Write write);
    // Starts the next part (the first writes the file header).
    void beginPart(const PartReader &part);
    // Copies one tag of the part begun last (or leaves it out, as the rules above say).
    void add(const Tag &tag);
    // Ends the part; fails when it held no audio or video tag.
    void endPart(const QString &name);
    // Audio and video tags written so far.
    qint64 tagsWritten() const { return _written; }

private:
    struct Kind {
        std::optional<qint64> last, beforeLast; // this part's last two time stamps, as written
        QByteArray config;                       // the sequence header in force
    };
    Kind &kindOf(quint8 type) { return type == 8 ? _audio : _video; }

    Write _write;
    bool _started = false;
    qint64 _offset = 0;                 // where the part begun last starts in the joined file
    std::optional<qint64> _partBase;    // the first time stamp of that part
    bool _partHasMedia = false;
    Kind _audio, _video;
    qint64 _written = 0;
};

} // namespace flv

} // namespace zorbel
