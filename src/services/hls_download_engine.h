#pragma once

// HlsDownloadEngine: one HLS stream (an .m3u8 playlist, master or media; RFC 8216) into one file.
//
// The best variant of a master playlist is followed (one level), the media playlist's segments are
// written one after another, and each segment's bytes go into "<output path>.download" as they
// arrive, AES-128 segments decrypted block by block on the way (CBC, PKCS#7, OpenSSL, one reused
// buffer); the part file is renamed when the last segment is in. No segment is ever held whole in
// memory: a failed attempt cuts the part file back to the segment's first byte before the next one.
//
// A pipeline of depth two hides the time between segments: while one segment streams in, the
// request for the next one is already sent (on a client of its own, so that a time-out of one never
// aborts the other), and its first bytes wait in that request's bounded read buffer. That early
// request is the next segment's first attempt; the order of the output and the retries of every
// segment are those of a strictly sequential run. The result is the plain concatenation of the
// segments: an MPEG transport stream, or a fragmented MP4 file (".mp4") when the playlist names an
// initialisation section (EXT-X-MAP). Nothing is resumed across runs.
//
// A variant that keeps its sound apart (its AUDIO group's chosen rendition has a playlist of its
// own, as video sites serve most streams) is fetched with that playlist: the sound's entries go
// into "<output path>.audio.download", with the same keys, ranges, retries and limits, spread in
// proportion among the picture's (so that their round trips hide behind the picture's long
// segments, and a sound that cannot be joined shows with its first entry); the progress counts
// the entries of both. The two are then joined into the one file:
// fragmented MP4 by the MP4 muxer, MPEG-TS into one transport stream by the TS joiner (one program,
// packets interleaved by time), written as "<output path>.joined.download" and renamed into place.
// Where they cannot be joined (one in fMP4 and the other in MPEG-TS, a sound that is no transport
// stream, inputs the joiner cannot read) the run fails with errSoundApart and its reason, never
// with a file without sound. The sound's part file and the joined file are the run's own: removed
// whenever the run ends without its file.
//
// Variables (EXT-X-DEFINE: NAME/VALUE, IMPORT from the master playlist, QUERYPARAM from the
// playlist's own URL) are substituted in every URI of both levels; an undefined one fails the
// playlist.
//
// With a Referer the run opens an in-page fetcher on that page and makes every request through it.
// Without one it uses its own HTTP client: the Cookie header goes only to URLs of the playlist's own
// site (registrable domain), and only http and https URLs are ever requested.
//
// Everything read from the server is bounded: playlists and keys by a size cap, the segment list,
// the variables and the attributes of a tag by count caps, what variables add by a cap, every number of a playlist checked (a byte range or sequence number that does not fit
// in 63 bits fails the playlist), and a 206 answer must carry the range that was asked for.
//
// Progress comes on a Stream<DownloadProgress>; the engine never throws to its caller: a failure
// ends the stream with one error event (NetworkError, FilesystemError, AppError).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "models/download_progress.h"
#include "services/transfer_control.h"

namespace zorbel {

class HlsPageFetcher;

class HlsDownloadEngine : public TransferControl {
public:
    static HlsDownloadEngine &instance();

    // True when the URL's path ends with ".m3u8" or its query holds ".m3u8" (any case); for a text
    // that is no URL, when the text holds ".m3u8".
    static bool isHlsUrl(const QString &url);

    // Starts a run at once (events wait in the stream until someone listens). An empty cookie or
    // Referer counts as absent.
    Stream<DownloadProgress> download(QString url, QString outputPath, QString taskId, QString cookieHeader = {},
                                      QString refererHeader = {});

    void pause(const QString &taskId) override;
    void resume(const QString &taskId) override;
    void cancel(const QString &taskId) override;

    // Makes the in-page fetcher of a run with a Referer. None by default: the program installs the
    // QtWebEngine one of the web library at start (web::initialize); without one, or when it makes
    // none, the run uses its own HTTP client. An empty factory removes the installed one.
    using FetcherFactory = std::function<std::unique_ptr<HlsPageFetcher>()>;
    void setFetcherFactory(FetcherFactory factory);

    // ---- limits on what a server sends ----
    static constexpr qint64 kPlaylistCap = 8 * 1024 * 1024; // bytes of one playlist
    static constexpr qint64 kKeyCap = 64 * 1024;             // bytes read of one key answer
    static constexpr qsizetype kSegmentCap = 100000;         // entries of one media playlist
    static constexpr qsizetype kVariableCap = 1000;          // EXT-X-DEFINE variables of one playlist
    // Characters that variable references may add to the URIs of one playlist.
    static constexpr qsizetype kExpansionCap = 16 * 1024 * 1024;
    static constexpr qsizetype kAttributeCap = 256;          // attributes read of one tag

    // ---- playlist model and the pure steps of a run (public for tests) ----

    struct _Segment {
        QString url;                   // absolute URL of the segment or of the initialisation section
        std::optional<QString> range;  // "bytes=<first>-<last>", both ends inclusive
        std::optional<QString> keyUri; // AES-128 key; none: not encrypted
        std::optional<QByteArray> iv;  // from the key tag; none: derived from the sequence number
        qint64 sequence = 0;           // media sequence number (0 for the initialisation section)
    };
    struct Resolved {
        bool fmp4 = false;
        QList<_Segment> segments;
    };

    // The variables of a playlist (EXT-X-DEFINE), by name.
    using _Variables = QHash<QString, QString>;

    // What a master playlist gives: the variant to follow and, when that variant takes its sound
    // from an audio rendition with a playlist of its own, that playlist.
    struct _Master {
        std::optional<QString> variant;
        std::optional<QString> audio;
        _Variables variables; // what the media playlists may IMPORT
    };

    // The segment list of a media playlist's text, references resolved against base (the URL the
    // playlist was fetched from, whose query also gives QUERYPARAM variables); `imported` holds the
    // variables of the master playlist it came from (none: fetched directly, so IMPORT fails).
    // Throws AppError(errExtractionFailed) for SAMPLE-AES, for key tags it cannot use, for a number
    // that does not fit (a media sequence or byte range past 2^63 - 1, a byte range of length 0) and
    // for a variable that is undefined or defined wrongly; AppError past kSegmentCap entries, past
    // kVariableCap variables or past kExpansionCap characters of substitution.
    static Resolved _parseMediaPlaylist(const QString &text, const QUrl &base, const _Variables *imported = nullptr);
    // The variant of a master playlist with the highest BANDWIDTH (ties: the later one), and the
    // audio rendition of its AUDIO group: of the group's EXT-X-MEDIA tags of TYPE=AUDIO, the one
    // with DEFAULT=YES, else AUTOSELECT=YES, else the first; none when that one has no URI (its
    // sound is inside the variant) or the variant names no group. Throws as _parseMediaPlaylist for
    // its numbers and variables.
    static _Master _readMaster(const QString &text, const QUrl &base);
    static std::optional<QString> _bestVariant(const QString &text, const QUrl &base) { return _readMaster(text, base).variant; }
    // The variables that the EXT-X-DEFINE tags of a playlist give (RFC 8216bis): NAME with VALUE,
    // IMPORT from `imported`, QUERYPARAM from the query of `url`, the value as it stands there.
    static _Variables _defines(const QString &text, const QUrl &url, const _Variables *imported);
    // `text` with every "{$name}" replaced by the variable's value; an undefined name throws
    // AppError(errExtractionFailed). `budget` (characters still allowed) shrinks by what is added.
    static QString _substitute(const QString &text, const _Variables &variables, qsizetype &budget);
    static QString _resolve(const QUrl &base, const QString &reference);
    static QString _mp4Path(const QString &outputPath);
    static QByteArray _hexBytes(const QString &hexDigits);
    static QByteArray _sequenceIv(qint64 sequence);
    // AES-128-CBC with PKCS#7 padding over a whole segment (the engine itself decrypts block by block
    // as the bytes arrive, through the same code).
    static QByteArray _decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv);
    // Replaces `to` by `from`: a rename, or when that fails a copy in blocks and the removal of
    // `from`. Throws FilesystemError when both fail.
    static void _moveIntoPlace(const QString &from, const QString &to);
    static void _copyInBlocks(const QString &from, const QString &to);

    struct Run;
    struct _SegmentWriter;

private:
    HlsDownloadEngine();
    static QCoro::Task<void> _run(HlsDownloadEngine *self, std::shared_ptr<Run> run);
    static QCoro::Task<Resolved> _resolveSegments(std::shared_ptr<Run> run);
    static QCoro::Task<void> _fetchSegmentWithRetry(std::shared_ptr<Run> run, _Segment segment, qsizetype index);
    static QCoro::Task<void> _streamSegment(std::shared_ptr<Run> run, qsizetype index, QUrl url,
                                            std::optional<QString> range, quint64 attempt, bool first);
    static void _prefetch(const std::shared_ptr<Run> &run, const _Segment &segment, qsizetype index);
    static QCoro::Task<QByteArray> _keyFor(std::shared_ptr<Run> run, QString keyUrl);
    static QCoro::Task<QString> _getText(std::shared_ptr<Run> run, QUrl url);
    static QCoro::Task<QByteArray> _getKey(std::shared_ptr<Run> run, QUrl url);
    static QCoro::Task<QString> _fetchText(std::shared_ptr<Run> run, QUrl url);

    bool _isCancelled(const QString &taskId) const { return _cancelled.value(taskId, false); }
    bool _isPaused(const QString &taskId) const { return _paused.value(taskId, false); }

    QHash<QString, bool> _cancelled;
    QHash<QString, bool> _paused;
    FetcherFactory _fetcherFactory;
};

} // namespace zorbel
