#pragma once

// HlsDownloadEngine: one HLS stream (an .m3u8 playlist, master or media; RFC 8216) into one file.
//
// The best variant of a master playlist is followed (one level), the media playlist's segments are
// written one after another, and each segment's bytes go into "<output path>.download" as they
// arrive, AES-128 segments decrypted block by block on the way (CBC, PKCS#7, OpenSSL, one reused
// buffer); the part file is moved into place when the last segment is in. No segment is ever held
// whole in memory: a failed attempt cuts the part file back to the segment's first byte before the
// next one.
//
// The finished file never replaces anything. Its name (the output path, or the ".mp4" name of a
// fragmented MP4 stream) is claimed at the moment the file is moved there, through the caller's
// claim function (which gives that name or a free "name (1).ext" that no other task holds) or,
// without one, as the first free name on disk; the move itself refuses a name that was taken
// meanwhile and claims again. The final event carries the path the file now has.
//
// Pause and cancel belong to one run. A newer run of the same task replaces the one before: from
// then on the older run writes, moves, removes and reports nothing (it only closes what it holds),
// so a cancel followed at once by a retry never mixes two runs in one file. A cancel (or a newer
// run) ends a wait between attempts at once: a cancelled run makes no further request.
//
// A pipeline hides the time between segments: while one segment streams in, the request for the
// next one is already sent (on a client of its own, so that a time-out of one never aborts the
// other), and its first bytes wait in that request's bounded read buffer. With a sound apart, once
// the sound is known to join, the requests of the next entries of both renditions go out ahead,
// one on each client that has no entry in flight (three clients for each rendition). An early
// request is that segment's first attempt; the order of the output and the retries of every
// segment are those of a strictly sequential run. Nor does the event loop wait for the writer
// thread between two segments: a segment's end is handed over and the next one streams in while
// the thread finishes it (placed right behind it there); its progress event comes once it is
// written (see hls_segment_writer.h). The result is the plain concatenation of the
// segments: an MPEG transport stream, or a fragmented MP4 file (".mp4") when the playlist names an
// initialisation section (EXT-X-MAP). Each section comes before the segments it applies to, with its
// byte range and the key in force at its tag. Nothing is resumed across runs.
//
// A variant that keeps its sound apart (its AUDIO group's chosen rendition has a playlist of its
// own, as video sites serve most streams) is fetched with that playlist: the sound's entries go
// into "<output path>.audio.download", with the same keys, ranges, retries and limits, spread in
// proportion among the picture's (so that their round trips hide behind the picture's long
// segments, and a sound that cannot be joined shows with its first entry); the progress counts
// the entries of both. The two are joined into the one file, "<output path>.joined.download",
// renamed into place when complete: fragmented MP4 while the entries come in (the joined file's
// head made from the two initialisation sections, then each media entry of either rendition
// written behind it and patched where it stands; a rendition with a second section is joined by
// the MP4 muxer once both are down), MPEG-TS once both are down, into one transport stream by the
// TS joiner (one program, packets interleaved by time).
// Where they cannot be joined (one in fMP4 and the other in MPEG-TS, a sound that is no transport
// stream, inputs the joiner cannot read) the run fails with errSoundApart and its reason, never
// with a file without sound. The sound's part file and the joined file are the run's own: removed
// whenever the run ends without its file.
//
// Variables (EXT-X-DEFINE: NAME/VALUE, IMPORT from the master playlist, QUERYPARAM from the
// playlist's own URL) are substituted in every URI of both levels; an undefined one fails the
// playlist. The playlist rules are a unit of their own (media/hls_playlist_reader.h).
//
// With a Referer the run opens an in-page fetcher on that page and makes every request through it.
// Without one it uses its own HTTP client: the Cookie header goes only to URLs of the playlist's own
// site (registrable domain), and only http and https URLs are ever requested.
//
// Everything read from the server is bounded: playlists and keys by a size cap, the segment list,
// the variables and the attributes of a tag by count caps, what variables add by a cap, every number of a playlist checked (a byte range or sequence number that does not fit
// in 63 bits fails the playlist), and a 206 answer must carry the range that was asked for.
//
// The speed is measured as entries are written; while one shows, an entry whose bytes stop
// coming part-way shows none once nothing came for 1.5 s (the HTTP runs' rate window).
//
// Progress comes on a Stream<DownloadProgress>; the engine never throws to its caller: a failure
// ends the stream with one error event (NetworkError, FilesystemError, AppError).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "models/download_progress.h"
#include "media/hls_playlist_reader.h"
#include "services/hls/hls_segment_writer.h"
#include "services/transfer_control.h"

namespace zorbel {

class HlsPageFetcher;

class HlsDownloadEngine : public TransferControl {
public:
    // An engine of its own; the program's is built once with its engine parts
    // (services/runs/engine_parts.h).
    HlsDownloadEngine();
    HlsDownloadEngine(const HlsDownloadEngine &) = delete;
    HlsDownloadEngine &operator=(const HlsDownloadEngine &) = delete;

    // True when the URL's path ends with ".m3u8" or its query holds ".m3u8" (any case); for a text
    // that is no URL, when the text holds ".m3u8".
    static bool isHlsUrl(const QString &url);

    // Asked for the path of the finished file just before it is moved there, with the path the run
    // would like: gives that path or a free one that no other task holds, and takes it for the task.
    using ClaimPath = std::function<QString(const QString &wanted)>;

    // Starts a run at once (events wait in the stream until someone listens). An empty cookie or
    // Referer counts as absent. The run becomes the task's run: an earlier run of the same task id
    // that has not ended yet is replaced (see above), and a pause or cancel given before this call
    // is forgotten.
    Stream<DownloadProgress> download(QString url, QString outputPath, QString taskId, QString cookieHeader = {},
                                      QString refererHeader = {}, ClaimPath claimPath = {});

    // Act on the task's current run; with none they do nothing.
    void pause(const QString &taskId) override;
    void resume(const QString &taskId) override;
    void cancel(const QString &taskId) override;

    // Runs of the task that have not ended yet: a replaced or cancelled run lives on until the
    // request it waits for has ended.
    int runsOf(const QString &taskId) const { return _runCount.value(taskId, 0); }

    // Makes the in-page fetcher of a run with a Referer. None by default: the program installs the
    // QtWebEngine one of the web library at start (web::initialize); without one, or when it makes
    // none, the run uses its own HTTP client. An empty factory removes the installed one.
    using FetcherFactory = std::function<std::unique_ptr<HlsPageFetcher>()>;
    void setFetcherFactory(FetcherFactory factory);
    const FetcherFactory &fetcherFactory() const { return _fetcherFactory; }

    // ---- limits on what a server sends (those of a playlist's contents: hls_playlist_reader.h) ----
    static constexpr qint64 kPlaylistCap = 8 * 1024 * 1024; // bytes of one playlist
    static constexpr qint64 kKeyCap = 64 * 1024;             // bytes read of one key answer
    // Bytes of one segment fetched through the in-page fetcher, which holds a body whole.
    static constexpr qint64 kPageSegmentCap = 64 * 1024 * 1024;

private:
    struct Run;

    // The engine's own steps. Tests reach the pure ones they check through one friend,
    // HlsDownloadEngineTestAccess (tests/services/hls/hls_download_engine_test_access.h).
    friend class HlsDownloadEngineTestAccess;

    // ---- the pure steps of a run ----
    static QString _mp4Path(const QString &outputPath);
    static QByteArray _sequenceIv(qint64 sequence);
    // AES-128-CBC with PKCS#7 padding over a whole segment (the engine itself decrypts block by block
    // as the bytes arrive, through the same code).
    static QByteArray _decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv);
    // Moves the finished file `from` to `wanted`, or to the free name that `claim` gives for it
    // (without one: the first free name on disk), never over anything; returns where the file now
    // is. Where no rename can move it, its bytes are copied in blocks into a new file of a claimed
    // name and `from` is removed. Throws FilesystemError when both fail.
    static QString _moveIntoPlace(const QString &from, const QString &wanted, const ClaimPath &claim = {});
    // Copies `from` into a new file `to`; a file of that name already there is left as it is and
    // fails the copy (FilesystemError), as does any failure to read or write.
    static void _copyInBlocks(const QString &from, const QString &to);

    // The playlist model and steps by the names the engine's description gives them; the rules
    // themselves are the playlist unit's (media/hls_playlist_reader.h).
    using _Segment = hls::Segment;
    using Resolved = hls::MediaPlaylist;
    static std::optional<QString> _bestVariant(const QString &text, const QUrl &base) { return hls::bestVariant(text, base); }
    static QString _resolve(const QUrl &base, const QString &reference) { return hls::resolve(base, reference); }
    static QByteArray _hexBytes(const QString &hexDigits) { return hls::hexBytes(hexDigits); }

    static QCoro::Task<void> _run(HlsDownloadEngine *self, std::shared_ptr<Run> run);
    // The phases of a run, in order: read the playlists, open the files, fetch the entries, join and
    // place the file; then close, whatever happened.
    struct Job;
    static QCoro::Task<void> _readPlaylists(HlsDownloadEngine *self, std::shared_ptr<Run> run, Job &job);
    static void _openFiles(HlsDownloadEngine *self, const std::shared_ptr<Run> &run, Job &job);
    static QCoro::Task<void> _fetchEntries(HlsDownloadEngine *self, std::shared_ptr<Run> run, std::shared_ptr<Job> job);
    // The account of one entry the writer took (SegmentWriter::end): once it is written, where it
    // stands, its patch in the joined file, the figures and its progress event, after the account
    // of the entry before (`before`); settles `accounted`.
    static QCoro::Task<void> _entryWritten(HlsDownloadEngine *self, std::shared_ptr<Run> run, std::shared_ptr<Job> job,
                                           qsizetype index, hls::SegmentWriter::Written entry,
                                           std::optional<Promise<void>> before, Promise<void> accounted);
    static QCoro::Task<void> _joinAndPlace(HlsDownloadEngine *self, std::shared_ptr<Run> run, Job &job);
    static QCoro::Task<void> _close(HlsDownloadEngine *self, std::shared_ptr<Run> run, const Job &job,
                                    std::exception_ptr failure);
    static QCoro::Task<Resolved> _resolveSegments(std::shared_ptr<Run> run);
    static QCoro::Task<void> _fetchSegmentWithRetry(HlsDownloadEngine *self, std::shared_ptr<Run> run, _Segment segment,
                                                    qsizetype index);
    static QCoro::Task<void> _streamSegment(std::shared_ptr<Run> run, qsizetype index, QUrl url,
                                            std::optional<QString> range, quint64 attempt, bool first);
    static void _prefetch(const std::shared_ptr<Run> &run, const _Segment &segment, qsizetype index);
    // The wait before the next attempt of an entry; a cancel or a newer run of the task ends it.
    static QCoro::Task<void> _retryWait(std::shared_ptr<Run> run, std::chrono::milliseconds duration);
    static QCoro::Task<QByteArray> _keyFor(std::shared_ptr<Run> run, QString keyUrl);
    static QCoro::Task<QString> _getText(std::shared_ptr<Run> run, QUrl url);
    static QCoro::Task<QByteArray> _getKey(std::shared_ptr<Run> run, QUrl url);
    static QCoro::Task<QString> _fetchText(std::shared_ptr<Run> run, QUrl url);

    // A run is cancelled by cancel() of its task while it is the task's run, and as soon as a newer
    // run of the task has begun (it is then replaced).
    bool _isReplaced(const Run &run) const;
    bool _isCancelled(const Run &run) const;
    bool _isPaused(const Run &run) const;

    QHash<QString, Run *> _current; // the newest run of each task id
    QHash<QString, int> _runCount;  // runs of each task id not ended yet
    FetcherFactory _fetcherFactory;
};

} // namespace zorbel
