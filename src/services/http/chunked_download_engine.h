#pragma once

// ChunkedDownloadEngine: one HTTP(S) URL to one local file over up to 32 connections, with a part
// file of the full size ("<output>.download") written in place by every connection and a JSON
// resume file beside it ("<output>.download.meta"), so that a later run of the same task goes on
// where this one stopped. Small files, unknown sizes and servers that ignore ranges are fetched
// over one plain stream. A run reports DownloadProgress events and never throws to its caller.
//
// The run lives in chunked_download_engine.cpp; the part files, the resume file, the choice of the
// final name and the checks of the finished file in chunked_download_files.cpp.

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/stream.h"
#include "models/download_progress.h"
#include "services/transfer_control.h"

namespace zorbel {

// What a caller asks of one download.
struct ChunkedDownloadRequest {
    QString url;
    QString outputPath;                 // where the caller wants the finished file
    QString taskId;
    int connections = 8;                // clamped to 1..32
    std::optional<QString> cookie;      // a whole Cookie header value
    std::optional<qint64> knownSize;    // bytes, when the caller knows it
    std::optional<qint64> maxChunkBytes; // cap on the chunk size; forces the segmented mode
    bool preserveName = false;          // keep the output file name instead of the server's
    std::optional<QString> refererHeader;
    // Asked for the path of the finished file just before it is moved there, with the path the run
    // would like (the output path, or the server's name for it): gives that path or a free one
    // ("name (1).ext") that no other task holds, and takes it for this task. Without it, a path is
    // free when nothing of that name is on disk.
    std::function<QString(const QString &wanted)> claimPath;
};

class ChunkedDownloadEngine : public TransferControl {
public:
    // One byte range of the file; `end` is inclusive. `written` counts the bytes stored from `start`.
    struct ChunkRange {
        qint64 start = 0;
        qint64 end = -1;
        qint64 written = 0;
        qint64 length() const { return end - start + 1; }
        Json toJson() const;
        static ChunkRange fromJson(const Json &j); // throws JsonTypeError / std::exception on bad input
        bool operator==(const ChunkRange &) const = default;
    };

    // A ranged request answered with a status other than 206, 200 or 416.
    struct ChunkStatusException : std::exception {
        explicit ChunkStatusException(int s) : status(s) {}
        const char *what() const noexcept override { return "unexpected status for a ranged request"; }
        int status;
    };
    // A ranged request answered with 200 or 416: the server ignores ranges.
    struct RangeFallbackException : std::exception {
        const char *what() const noexcept override { return "server ignores ranges"; }
    };

    // An engine of its own; the program's is built once with its engine parts
    // (services/runs/engine_parts.h).
    ChunkedDownloadEngine() = default;
    ChunkedDownloadEngine(const ChunkedDownloadEngine &) = delete;
    ChunkedDownloadEngine &operator=(const ChunkedDownloadEngine &) = delete;

    // Starts a run and returns its progress stream at once. Stopping to listen does not stop the
    // run; only cancel() does.
    Stream<DownloadProgress> download(ChunkedDownloadRequest request);

    void pause(const QString &taskId) override;
    void resume(const QString &taskId) override;
    void cancel(const QString &taskId) override;

    // Deletes the part and resume files of a base path (never the base file itself, nor anything
    // but a plain file); never fails.
    static void cleanupPartFiles(const QString &basePath);

    // Moves a finished file into place: the part file to the final path, else to the output path,
    // else leaves it; returns where the file now is. Each of the two is first claimed (`claim`, or the
    // first free name on disk when it is empty) and the move never replaces anything: a name taken
    // meanwhile is claimed again. The HLS engine and the YouTube join place their files through it.
    static QString placeFinishedFile(const QString &partPath, const QString &finalPath, const QString &outputPath,
                                     const std::function<QString(const QString &)> &claim = {});

    // Runs of the task that have not ended yet. A cancelled run lives on until its transfers have
    // stopped; it writes nothing more, and a newer run of the same task never revives it.
    int runsOf(const QString &taskId) const { return _runCount.value(taskId, 0); }

private:
    // The engine's own steps. Tests reach the ones they check through one friend,
    // ChunkedDownloadEngineTestAccess (tests/services/http/chunked_download_engine_test_access.h).
    friend class ChunkedDownloadEngineTestAccess;

    // Part files and resume file.
    // `validator` (the If-Range value of the file: a strong entity tag or a Last-Modified date) is
    // kept under "validator" when known.
    static void _saveMeta(const QString &metaPath, const QString &url, qint64 total, const QList<ChunkRange> &chunks,
                          const QString &validator = QString());
    static void _preallocate(const QString &partPath, qint64 total); // throws FilesystemError
    // Stored chunks are taken only when they tile 0..total-1 in order, and, when both the stored
    // and the `current` validator are known, only when they are equal (else the file changed and
    // everything starts afresh). The stored validator goes to `storedValidator`.
    static QList<ChunkRange> _loadOrBuildMeta(const QString &metaPath, const QString &partPath, qint64 total,
                                              int connections, std::optional<qint64> cap,
                                              const QString &current = QString(), QString *storedValidator = nullptr);
    static QString _bestOutputPath(const QString &outputPath, const QMap<QString, QString> &headers, bool preserveName);
    static std::optional<QString> _cdFilename(const QMap<QString, QString> &headers);
    static std::optional<QString> _mimeExt(const std::optional<QString> &contentType);
    static void _verifyFile(const QString &path, qint64 expectedSize); // throws FilesystemError
    // Told "claimed" with the path just before a finished file is moved there, and "placed" just
    // after. Empty in the program; tests stop the process at either step to see what a crash leaves.
    static inline std::function<void(const char *step, const QString &path)> _finishProbe;

    // The plan of chunks and the help between workers.
    static constexpr qint64 kSegmentedMinimum = 2097152; // 2 MiB
    static constexpr qint64 kChunkFloor = 8388608;       // 8 MiB
    static constexpr qint64 kMaxChunks = 65536;          // chunks of one plan at most
    static constexpr qint64 kMinSpanBytes = 65536;       // the least a span taken over from another keeps
    static constexpr std::chrono::milliseconds kHelpJudgedAfter{1000};
    static constexpr qint64 kHelpWhenSecondsLeft = 5;
    static constexpr std::chrono::milliseconds kHelpCheck{250}; // an idle worker looks again this often

    static QList<ChunkRange> _buildChunks(qint64 total, int connections, std::optional<qint64> cap);
    // Whether a failure is worth another attempt of the same range.
    static bool _isTransient(std::exception_ptr error);

    // A run of download(), one connection's byte range of it, and the clients of a task.
    struct Run;
    struct Span;
    using ClientList = QList<std::shared_ptr<HttpClient>>;

    // A run is cancelled by cancel() of its task while it is the task's run, and as soon as a newer
    // run of the task has begun: the engine's state of a task id belongs to its newest run.
    bool isCancelled(const Run &run) const;
    bool isPaused(const QString &id) const { return _paused.value(id, false); }
    bool isFallback(const Run &run) const;
    bool stopped(const Run &run) const { return isCancelled(run) || isFallback(run); }

    QCoro::Task<void> _run(std::shared_ptr<Run> run);
    struct ProbeResult {
        QMap<QString, QString> headers;
        qint64 size = 0;
    };
    QCoro::Task<ProbeResult> _probeSize(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers);
    QCoro::Task<void> _worker(std::shared_ptr<Run> run, int index);
    // When workers after the first start (see the .cpp): whether one starts now; wake the waiting
    // ones to look again; start the first one waiting when another connection pays (or `force`);
    // the end of the workers (the waiting ones then end).
    bool _startsNow(Run &run, bool turnCame);
    void _wakeParked(const std::shared_ptr<Run> &run);
    void _startParked(const std::shared_ptr<Run> &run, bool force = false);
    void _settleWorkers(const std::shared_ptr<Run> &run);
    QCoro::Task<void> _runRange(std::shared_ptr<Run> run, int span);
    QCoro::Task<void> _downloadChunk(std::shared_ptr<Run> run, int span, std::shared_ptr<HttpClient> client);
    QCoro::Task<bool> _holdWhilePaused(std::shared_ptr<Run> run, int part);
    void _noteStored(const std::shared_ptr<Run> &run, int part, qint64 take);
    QCoro::Task<void> _singleDownload(std::shared_ptr<Run> run);
    void _tick(const std::shared_ptr<Run> &run);
    void _emitProgress(const std::shared_ptr<Run> &run, double speed);
    void _finishSegmented(const std::shared_ptr<Run> &run);
    static std::exception_ptr _settledFailure(const Run &run);
    // A span for a worker with no chunk left to claim: the second half of what a slow span has
    // left (the most of those that have at least 2 × kMinSpanBytes left, whose body has come for
    // kHelpJudgedAfter and would at its pace take more than kHelpWhenSecondsLeft for the rest);
    // else -1 while some span may still turn out slow, and kNothingToHelp when none can.
    static int _takeHalf(Run &run);
    static constexpr int kNothingToHelp = -2;
    // A chunk's stored count (the resume file's `written`, without a gap from its start) and its
    // shown count (every byte stored), from its spans.
    static void _syncChunk(Run &run, int chunk);

    std::shared_ptr<HttpClient> addClient(const std::shared_ptr<Run> &run);
    void dropClient(const std::shared_ptr<Run> &run, const std::shared_ptr<HttpClient> &client);

    QHash<QString, std::shared_ptr<ClientList>> _clients;
    QHash<QString, bool> _cancelled;
    QHash<QString, bool> _paused;
    QHash<QString, bool> _rangeFallback;
    QHash<QString, Run *> _current;  // the newest run of each task id
    QHash<QString, int> _runCount;   // runs of each task id not ended yet
};

} // namespace zorbel
