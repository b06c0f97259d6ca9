#include "services/http/direct_download_service.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <cctype>
#include <chrono>

#include "core/async.h"
#include "core/file_names.h"
#include "core/http_headers.h"
#include "core/percent_decode.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_download_engine.h"

namespace zorbel {

namespace {


std::optional<QString> mimeTypeOf(const HttpResponse &response) {
    const QString type = response.header(QStringLiteral("content-type"));
    if (type.isNull()) return std::nullopt;
    return type;
}

// A web page given for a link: an HTML answer, unless the link's own name asks for another kind of
// file (a server may answer HEAD for "report.zip" with its default type and GET with the file).
bool isWebpageAnswer(const HttpResponse &response, const QUrl &link) {
    const QString type = response.header(QStringLiteral("content-type")).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (type != QLatin1String("text/html") && type != QLatin1String("application/xhtml+xml")) return false;
    const QString name = link.path().section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return true;
    static const QStringList pages = {QStringLiteral("html"), QStringLiteral("htm"), QStringLiteral("xhtml"), QStringLiteral("shtml"),
                                      QStringLiteral("php"), QStringLiteral("asp"), QStringLiteral("aspx"), QStringLiteral("jsp"),
                                      QStringLiteral("cgi")};
    return pages.contains(name.mid(dot + 1).toLower());
}

} // namespace


// ---------------------------------------------------------------------------------------------
// download

Stream<DownloadProgress> DirectDownloadService::download(DirectDownloadRequest request) {
    auto out = std::make_shared<StreamController<DownloadProgress>>();
    auto stream = out->stream();
    _run(out, std::move(request));
    return stream;
}

void DirectDownloadService::_run(std::shared_ptr<StreamController<DownloadProgress>> out, DirectDownloadRequest request) {
    auto fail = [&out](std::exception_ptr error) {
        if (!out->isClosed()) out->addError(std::move(error));
    };
    try {
        const QUrl url(request.url, QUrl::TolerantMode);
        if (!url.isValid() || url.host().isEmpty()) {
            fail(std::make_exception_ptr(NetworkError(S::errBadUrl())));
            return;
        }

        const QString folder = QFileInfo(request.outputPath).absolutePath();
        if (!QDir().mkpath(folder)) {
            fail(std::make_exception_ptr(FilesystemError(QStringLiteral("Cannot create the folder %1").arg(folder))));
            return;
        }

        Stream<DownloadProgress> source;
        if (HlsDownloadEngine::isHlsUrl(request.url)) {
            // The connections, the known size, the chunk cap and preserveName are the segmented
            // engine's alone.
            source = _hls.download(request.url, request.outputPath, request.taskId,
                                                            request.cookie.value_or(QString()),
                                                            request.refererHeader.value_or(QString()),
                                                            std::move(request.claimPath));
        } else {
            source = _segmented.download(std::move(request));
        }
        detach(_forward(out, std::move(source)), QStringLiteral("DirectDownloadService forward"));
    } catch (...) {
        fail(std::current_exception());
    }
}

QCoro::Task<void> DirectDownloadService::_forward(std::shared_ptr<StreamController<DownloadProgress>> out,
                                                  Stream<DownloadProgress> source) {
    // A listener that stops listening to our stream stops the forwarding: the subscription to the
    // engine's stream is cancelled (the engine itself goes on; only its cancel stops it).
    out->setOnCancel([source]() mutable { source.cancel(); });
    try {
        for (;;) {
            std::optional<DownloadProgress> event = co_await source.next();
            if (!event) break;
            if (out->isCancelled() || out->isClosed()) {
                source.cancel();
                break;
            }
            out->add(std::move(*event));
        }
        if (!out->isClosed()) out->close();
    } catch (...) {
        if (!out->isClosed()) out->addError(std::current_exception());
    }
    out->setOnCancel({});
}

// ---------------------------------------------------------------------------------------------
// probe

QCoro::Task<DirectProbeResult> DirectDownloadService::probe(QString url) { return _probe(std::move(url), false); }

QCoro::Task<DirectProbeResult> DirectDownloadService::probeChecked(QString url) { return _probe(std::move(url), true); }


// The name and size an answer gives. `sentUrl` is the URL the request went to, as sent.
DirectProbeResult DirectDownloadService::_resultOf(const HttpResponse &response, const QString &sentUrl) {
    // The client resolves each Location against the URL that sent it; for the one-hop case that is
    // the URL given here.
    const QString finalUrl = response.redirects.isEmpty() ? sentUrl : response.redirects.last().toString(QUrl::FullyEncoded);

    QString name;
    // A header that occurs more than once has no single value: the probe fails over to the URL.
    const auto disposition = http_headers::dispositionName(response.header(QStringLiteral("content-disposition")));
    if (disposition.repeated) throw AppError(QStringLiteral("content-disposition occurs more than once"));
    if (disposition.found) {
        const auto decoded = tryPercentDecodeStrict(*disposition.found);
        if (!decoded) throw AppError(QStringLiteral("content-disposition name cannot be decoded"));
        name = file_names::safeName(*decoded);
    }
    if (name.isEmpty()) name = _fromUrl(finalUrl);
    QString mimeType;
    if (const auto type = mimeTypeOf(response)) mimeType = type->section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    DirectProbeResult result;
    result.filename = _addExtIfMissing(name, mimeType.isEmpty() ? std::nullopt : std::optional<QString>(mimeType));
    if (response.status == 206) {
        // The first byte asked for: the size is the whole length after the "/".
        if (const auto whole = http_headers::completeLengthOf(response.header(QStringLiteral("content-range"))); whole && *whole >= 1)
            result.size = *whole;
    } else if (response.contentLength && *response.contentLength >= 1) {
        result.size = *response.contentLength;
    }
    return result;
}

QCoro::Task<DirectProbeResult> DirectDownloadService::_probe(QString url, bool checked) {
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) co_return DirectProbeResult{_fromUrl(url), std::nullopt};
    // The URL as it goes on the wire: a name typed with blanks ("my report.pdf") is read back
    // from its escaped form, as a server would see it.
    const QString sent = parsed.toString(QUrl::FullyEncoded);

    auto client = std::make_shared<HttpClient>();
    auto ask = [&client, &parsed](QByteArray method) {
        HttpRequest request;
        request.method = std::move(method);
        request.url = parsed;
        request.maxRedirects = kProbeMaxRedirects;
        request.setHeader("User-Agent", kProbeUserAgent);
        if (request.method == "GET") request.setHeader("Range", "bytes=0-0");
        return withTimeout(client->send(std::move(request)), std::chrono::milliseconds(kProbeTimeoutMs), QStringLiteral("probe"));
    };
    DirectProbeResult result;
    std::exception_ptr unreached;
    std::exception_ptr refused;
    bool webpage = false;
    try {
        HttpResponse response = co_await ask("HEAD");
        response.body->cancel();
        if (checked && ServerStatusError::refusesFile(response.status)) {
            // Some servers refuse HEAD alone (405, 501, or a link signed for GET only): the refusal
            // counts when the first byte of the file is refused too.
            HttpResponse confirm = co_await ask("GET");
            confirm.body->cancel();
            if (ServerStatusError::refusesFile(confirm.status))
                refused = std::make_exception_ptr(ServerStatusError(S::errServerReturned(confirm.status), confirm.status, true));
            else
                response = std::move(confirm);
        }
        if (!refused) {
            webpage = response.status < 300 && isWebpageAnswer(response, parsed);
            result = _resultOf(response, sent);
        }
    } catch (const HttpClientError &e) {
        if (e.kind() == HttpClientError::Kind::Transport) unreached = std::current_exception();
        result = DirectProbeResult{_fromUrl(sent), std::nullopt};
    } catch (const TimeoutError &) {
        unreached = std::current_exception();
        result = DirectProbeResult{_fromUrl(sent), std::nullopt};
    } catch (...) {
        result = DirectProbeResult{_fromUrl(sent), std::nullopt};
    }
    client->close();
    if (checked && refused) std::rethrow_exception(refused);
    if (checked && webpage) throw WebpageAnswerError(S::errWebpageResponse());
    if (checked && unreached) {
        try {
            std::rethrow_exception(unreached);
        } catch (const NetworkError &) {
            throw;
        } catch (const std::exception &e) {
            throw NetworkError(QString::fromUtf8(e.what()));
        }
    }
    co_return result;
}

QString DirectDownloadService::_fromUrl(const QString &url) {
    const QString fallback = QStringLiteral("download_") + QString::number(Clock::nowMs());
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return fallback;
    QString last;
    for (const QString &segment : parsed.path(QUrl::FullyEncoded).split(QLatin1Char('/')))
        if (!segment.isEmpty()) last = segment;
    if (last.isEmpty()) return fallback;
    // Once as the URL parser does for its segments, then once more.
    const auto once = tryPercentDecodeStrict(last);
    if (!once) return fallback;
    const auto twice = tryPercentDecodeStrict(*once);
    if (!twice) return fallback;
    const QString name = file_names::safeName(twice->section(QLatin1Char('?'), 0, 0));
    return name.isEmpty() ? fallback : name;
}

QString DirectDownloadService::_addExtIfMissing(const QString &name, const std::optional<QString> &mimeType) {
    if (name.contains(QLatin1Char('.'))) return name;
    if (const auto ext = _mimeExt(mimeType)) return name + QLatin1Char('.') + *ext;
    return name;
}

std::optional<QString> DirectDownloadService::_mimeExt(const std::optional<QString> &contentType) {
    if (!contentType) return std::nullopt;
    static const QHash<QString, QString> table = {
        {QStringLiteral("video/mp4"), QStringLiteral("mp4")},
        {QStringLiteral("video/webm"), QStringLiteral("webm")},
        {QStringLiteral("video/3gpp"), QStringLiteral("3gp")},
        {QStringLiteral("audio/mpeg"), QStringLiteral("mp3")},
        {QStringLiteral("audio/mp4"), QStringLiteral("m4a")},
        {QStringLiteral("audio/ogg"), QStringLiteral("ogg")},
        {QStringLiteral("audio/wav"), QStringLiteral("wav")},
        {QStringLiteral("audio/aac"), QStringLiteral("aac")},
        {QStringLiteral("audio/flac"), QStringLiteral("flac")},
        {QStringLiteral("audio/webm"), QStringLiteral("weba")},
        {QStringLiteral("audio/opus"), QStringLiteral("opus")},
        {QStringLiteral("application/pdf"), QStringLiteral("pdf")},
        {QStringLiteral("application/zip"), QStringLiteral("zip")},
        {QStringLiteral("application/x-7z-compressed"), QStringLiteral("7z")},
        {QStringLiteral("application/vnd.rar"), QStringLiteral("rar")},
        {QStringLiteral("application/vnd.android.package-archive"), QStringLiteral("apk")},
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},
        {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("text/plain"), QStringLiteral("txt")},
    };
    const QString type = contentType->section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    const auto it = table.find(type);
    if (it == table.end()) return std::nullopt;
    return *it;
}

} // namespace zorbel
