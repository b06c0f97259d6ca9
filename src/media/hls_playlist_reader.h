#pragma once

// The HLS playlist rules (RFC 8216): the lines, tags and attribute lists of a playlist, the entries
// of a master playlist, the HLS engine's choice of a variant and of its audio rendition, variables
// (EXT-X-DEFINE) and the segment list of a media playlist. Pure functions over the text a server
// sent: no requests, no files.
//
// Two readers use it:
//   - the HLS download engine (services/hls/hls_download_engine.h): readMaster and parseMediaPlaylist,
//     with the engine's lenient reading of lines (trimmed, blank ones skipped) and the attribute
//     list of RFC 8216 (quoted values without their quotes);
//   - the YouTube client's HLS manifest (youtube_client/reverse_engineering/hls_manifest.h): the
//     master playlist's entries as YouTube writes them, lines as sent and attribute values as
//     written (quotes included).
// Both walk the entries of a master playlist with forEachMasterEntry; MasterLines says which
// reading of the lines applies.
//
// Everything is bounded: the segment list, the variables, what they add and the attributes read of
// one tag by the caps below; every number of a playlist is checked (a byte range or sequence number
// that does not fit in 63 bits fails the playlist). A failure is an AppError, errExtractionFailed
// unless a cap names its own text.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <functional>
#include <optional>

namespace zorbel::hls {

// ---- limits on what one playlist may hold ----
inline constexpr qsizetype kSegmentCap = 100000; // entries of one media playlist
inline constexpr qsizetype kVariableCap = 1000;  // EXT-X-DEFINE variables of one playlist
// Characters that variable references may add to the URIs of one playlist.
inline constexpr qsizetype kExpansionCap = 16 * 1024 * 1024;
inline constexpr qsizetype kAttributeCap = 256; // attributes read of one tag (attributes())

// ---- the model ----

// One entry of a media playlist's segment list, in playlist order.
struct Segment {
    QString url;                   // absolute URL of the segment or of the initialisation section
    std::optional<QString> range;  // "bytes=<first>-<last>", both ends inclusive
    std::optional<QString> keyUri; // AES-128 key; none: not encrypted
    std::optional<QByteArray> iv;  // from the key tag; none: derived from the sequence number
    qint64 sequence = 0;           // media sequence number (0 for the initialisation section)
    bool initSection = false;      // an EXT-X-MAP entry
};

// What a media playlist gives: its entries, and whether it names an initialisation section (the
// result is then fragmented MP4).
struct MediaPlaylist {
    bool fmp4 = false;
    QList<Segment> segments;
};

// The variables of a playlist (EXT-X-DEFINE), by name.
using Variables = QHash<QString, QString>;

// What a master playlist gives the engine: the variant to follow and, when that variant takes its
// sound from an audio rendition with a playlist of its own, that playlist.
struct Master {
    std::optional<QString> variant;
    std::optional<QString> audio;
    Variables variables; // what the media playlists may IMPORT
};

// ---- lines, tags and attributes ----

// True when the text is a master playlist: it holds "#EXT-X-STREAM-INF" anywhere.
bool isMasterPlaylist(const QString &text);

// The attribute list of a tag (RFC 8216, 4.2), the part after its first ':': NAME=value pairs
// separated by commas, names and plain values trimmed, a quoted-string value without its quotes (it
// may hold commas). The first of two attributes of one name counts; at most kAttributeCap are read.
QHash<QString, QString> attributes(QStringView line);

// The attributes of a tag as YouTube's playlists are read: from after the line's first ':' (its
// start without one), every match of ([^,]+)=("[^"]*"|[^,]*) in order, the value as written
// (quotes included), a later name replacing an earlier one. A name thus runs up to the last "="
// before the next comma. One pass over the line: the pattern itself, tried at every start of a
// long run without "=", would cost the square of the run's length.
QHash<QString, QString> attributesAsWritten(QStringView line);

// ---- master playlists ----

// How the lines of a master playlist are read.
enum class MasterLines {
    // The HLS engine's reading: each line trimmed, blank lines skipped. A line that starts with
    // "#EXT-X-STREAM-INF" is a variant; its URI is the next line unless that one is a tag (the
    // variant then has none, and the tag is read as a line of its own).
    trimmed,
    // The YouTube manifest's reading: the lines as split at "\n" (a carriage return before it
    // stays), blank ones included. A line that starts with "#EXT-X-STREAM-INF:" is a variant; its
    // URI is the next line whatever it holds, and that line is not read again (none after the
    // last line).
    asSent,
};

// One line of a master playlist as forEachMasterEntry reads it.
struct MasterEntry {
    enum class Kind {
        variant,   // EXT-X-STREAM-INF, with the URI line after it
        rendition, // a line that starts with "#EXT-X-MEDIA:"
        other,     // any other line (asSent: blank lines included; trimmed: URI lines of no variant too)
    };
    Kind kind = Kind::other;
    QStringView line;               // the tag line (or the other line) as read
    std::optional<QStringView> uri; // variant: its URI line; none when it has none
};

// Calls `f` for each line of the text in order, a variant together with its URI line. An
// exception from `f` ends the walk and passes to the caller.
void forEachMasterEntry(QStringView text, MasterLines lines, const std::function<void(const MasterEntry &)> &f);

// The engine's reading of a master playlist: the variant with the highest BANDWIDTH (the number of
// the first "BANDWIDTH=" on its line, AVERAGE-BANDWIDTH included; ties: the later one; a variant
// without a URI line is never chosen), resolved against base, and the audio rendition of its AUDIO
// group: of the group's EXT-X-MEDIA tags of TYPE=AUDIO, the one with DEFAULT=YES, else
// AUTOSELECT=YES, else the first; none when that one has no URI (its sound is inside the variant)
// or the variant names no group. Variables are defined and substituted as in a media playlist
// (IMPORT fails: a master playlist has none to import from). Throws AppError(errExtractionFailed)
// for a number that does not fit and for a bad variable.
Master readMaster(const QString &text, const QUrl &base);
// readMaster's variant alone.
std::optional<QString> bestVariant(const QString &text, const QUrl &base);

// ---- media playlists ----

// The segment list of a media playlist's text, references resolved against base (the URL the
// playlist was fetched from, whose query also gives QUERYPARAM variables); `imported` holds the
// variables of the master playlist it came from (none: fetched directly, so IMPORT fails).
// Initialisation sections stand as entries of sequence 0 where their EXT-X-MAP stands.
// Throws AppError(errExtractionFailed) for SAMPLE-AES, for key tags it cannot use, for an
// encrypted initialisation section without an IV, for a number that does not fit (a media
// sequence or byte range past 2^63 - 1, a byte range of length 0) and for a variable that is
// undefined or defined wrongly; AppError past kSegmentCap entries, past kVariableCap variables or
// past kExpansionCap characters of substitution.
MediaPlaylist parseMediaPlaylist(const QString &text, const QUrl &base, const Variables *imported = nullptr);

// ---- the pieces ----

// The variables that the EXT-X-DEFINE tags of a playlist give (RFC 8216bis): NAME with VALUE,
// IMPORT from `imported`, QUERYPARAM from the query of `url`, the value as it stands there.
Variables defines(const QString &text, const QUrl &url, const Variables *imported);
// `text` with every "{$name}" replaced by the variable's value; an undefined name throws
// AppError(errExtractionFailed). `budget` (characters still allowed) shrinks by what is added.
QString substitute(const QString &text, const Variables &variables, qsizetype &budget);
// A reference of a playlist as an absolute URL: one that starts with "http://" or "https://" as it
// is, any other resolved against base (RFC 3986), and as it is when that fails.
QString resolve(const QUrl &base, const QString &reference);
// The IV of a key tag from its hex digits: left-padded with "0" to 32 digits, two digits a byte.
QByteArray hexBytes(const QString &hexDigits);

} // namespace zorbel::hls
