#pragma once

// DirectDownloadService: the front door of every plain-URL download. download() checks the URL,
// creates the output folder and hands the URL to the HLS engine (playlists) or to the segmented
// engine (everything else), forwarding that engine's events and failure unchanged. probe() asks the
// server with one HEAD request what a URL will give: a file name and, when stated, the size.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "models/download_progress.h"
#include "services/http/chunked_download_engine.h"

namespace zorbel {

// What probe() learns of a URL.
struct DirectProbeResult {
    QString filename;           // the server's name or the URL's, with an extension from the type
    std::optional<qint64> size; // the declared length when it is at least 1
};

// The checked probe's failure for a link that answers with a web page instead of a file: an HTML
// answer for a link whose own name asks for no other kind of file (a page's address, "…/",
// "…/page.html"), whatever its size. The run would refuse that answer too ("URL returns a
// webpage — copy the direct file link"), only later and after its retries.
class WebpageAnswerError : public AppError {
public:
    using AppError::AppError;
};

// What a caller asks of one download: the segmented engine's request. The HLS engine takes only the
// URL, output path, task id, cookie, Referer and claim function of it.
using DirectDownloadRequest = ChunkedDownloadRequest;

class HlsDownloadEngine;

class DirectDownloadService {
public:
    // A service that routes to these two engines (not owned). The program's is built once with
    // its engine parts (EngineParts::program()).
    DirectDownloadService(ChunkedDownloadEngine &segmented, HlsDownloadEngine &hls) : _segmented(segmented), _hls(hls) {}
    DirectDownloadService(const DirectDownloadService &) = delete;
    DirectDownloadService &operator=(const DirectDownloadService &) = delete;

    // Starts the routing and returns its progress stream at once. The stream carries the chosen
    // engine's events and closes, or carries one error and closes. Stopping to listen stops the
    // forwarding, not the engine: pause, resume and cancel go to the engines by task id.
    Stream<DownloadProgress> download(DirectDownloadRequest request);

    // One HEAD request (redirects followed, at most 10; 15 s). Never fails: any failure gives the
    // name from the URL and no size.
    static QCoro::Task<DirectProbeResult> probe(QString url);
    // The same probe, except that it fails with NetworkError when the server could not be reached
    // (no connection, or no answer within the 15 s): the preview then says "Connection failed"
    // instead of offering a file that no server answered for; and with a final ServerStatusError
    // ("Server returned 404") when the server refuses the file: a client error other than 408 and
    // 429, to the HEAD and then to a GET of the first byte (a server may refuse HEAD alone; the
    // GET's answer then gives the name and the size); and with WebpageAnswerError when the link
    // gives a web page.
    static QCoro::Task<DirectProbeResult> probeChecked(QString url);

private:
    // The service's own steps. Tests reach the ones they check through one friend,
    // DirectDownloadServiceTestAccess (tests/services/http/direct_download_service_test_access.h).
    friend class DirectDownloadServiceTestAccess;

    static constexpr const char *kProbeUserAgent =
        "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
        "Mobile Safari/537.36";
    static constexpr int kProbeMaxRedirects = 10;
    static constexpr int kProbeTimeoutMs = 15000;

    // The name a URL ends with (decoded twice, cut before "?"), else "download_<ms since epoch>".
    static QString _fromUrl(const QString &url);
    static QString _addExtIfMissing(const QString &name, const std::optional<QString> &mimeType);
    // The probe's own type-to-extension table.
    static std::optional<QString> _mimeExt(const std::optional<QString> &contentType);

    ChunkedDownloadEngine &_segmented;
    HlsDownloadEngine &_hls;

    static QCoro::Task<DirectProbeResult> _probe(QString url, bool checked);
    // The name and size an answer gives. `sentUrl` is the URL the request went to, as sent.
    static DirectProbeResult _resultOf(const HttpResponse &response, const QString &sentUrl);
    void _run(std::shared_ptr<StreamController<DownloadProgress>> out, DirectDownloadRequest request);
    static QCoro::Task<void> _forward(std::shared_ptr<StreamController<DownloadProgress>> out,
                                      Stream<DownloadProgress> source);
};

} // namespace zorbel
