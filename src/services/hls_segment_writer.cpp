#include "services/hls_segment_writer.h"

#include "core/format.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/hls_page_fetcher.h"

#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zorbel {

namespace hls {

QString bracketed(const char *what, const QUrl &url) {
    return QStringLiteral(" [") + QLatin1String(what) + QLatin1Char(' ') + url.host() + QLatin1Char(']');
}

namespace {

// "bytes <first>-<last>/<total or *>" of a 206 answer; nullopt when it is not of that form.
std::optional<hls::ByteRange> contentRange(const QString &value) {
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d{1,19})-(\\d{1,19})/(\\d{1,19}|\\*)\\s*\\z"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(value);
    if (!m.hasMatch()) return std::nullopt;
    bool okFirst = false, okLast = false;
    const hls::ByteRange r{m.captured(1).toLongLong(&okFirst), m.captured(2).toLongLong(&okLast)};
    if (!okFirst || !okLast || r.last < r.first) return std::nullopt;
    return r;
}

} // namespace

Promise<HttpResponse> sendSegmentRequest(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers,
                                         std::optional<QString> range) {
    Promise<HttpResponse> answer;
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    if (range) request.headers.append({QByteArrayLiteral("Range"), range->toLatin1()});
    request.readBufferSize = kSegmentReadBuffer;
    detach(
        [](std::shared_ptr<HttpClient> c, HttpRequest r, Promise<HttpResponse> p) -> QCoro::Task<void> {
            try {
                p.resolve(co_await c->send(std::move(r)));
            } catch (...) {
                p.reject(std::current_exception());
            }
        }(std::move(client), std::move(request), answer),
        QStringLiteral("HLS segment request"));
    return answer;
}

QCoro::Task<void> streamSegmentOn(Promise<HttpResponse> pending, QUrl url, std::optional<QString> range,
                                  std::shared_ptr<HlsDownloadEngine::_SegmentWriter> writer, quint64 attempt) {
    HttpResponse response = co_await pending;
    if (response.status != 200 && response.status != 206) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("segment", url));
    }
    const auto asked = range ? hls::parseRange(*range) : std::nullopt;
    qint64 skip = 0;   // body bytes before the asked ones
    qint64 want = -1;  // bytes to keep; -1: the whole body
    if (asked) {
        want = asked->last - asked->first + 1;
        if (response.status == 206) {
            const auto stated = contentRange(response.header(QStringLiteral("Content-Range")));
            if (!stated || stated->first != asked->first || stated->last != asked->last) {
                response.body->cancel();
                throw NetworkError(QStringLiteral("Server sent another range than %1").arg(*range) + bracketed("segment", url));
            }
        } else {
            skip = asked->first;
        }
    }
    qint64 seen = 0; // body bytes read
    qint64 kept = 0;
    while (want < 0 || kept < want) {
        const auto block = co_await response.body->next(kBlock);
        if (!block) break;
        if (!writer->mayWrite(attempt) || (writer->cancelled && writer->cancelled())) {
            response.body->cancel();
            co_return;
        }
        const char *data = block->constData();
        qint64 size = block->size();
        if (seen < skip) {
            const qint64 drop = std::min(size, skip - seen);
            data += drop;
            size -= drop;
            seen += drop;
        }
        seen += size;
        if (want >= 0) size = std::min(size, want - kept);
        if (size > 0) writer->feed(data, size);
        kept += size;
    }
    if (want >= 0 && kept < want) {
        response.body->cancel();
        if (response.status == 200)
            throw NetworkError(S::errConnectionDropped(sizeText(seen), sizeText(skip + want)) + bracketed("segment", url));
        throw NetworkError(S::errConnectionDropped(sizeText(kept), sizeText(want)) + bracketed("segment", url));
    }
    if (want >= 0) response.body->cancel(); // the rest of a whole resource is not wanted
}

} // namespace hls

// ---------------------------------------------------------------------------------------------
// The entry in flight

void HlsDownloadEngine::_SegmentWriter::begin(QFile *target, qint64 at, std::optional<QByteArray> entryKey, QByteArray entryIv) {
    file = target;
    start = at;
    length = 0;
    fatal = nullptr;
    key = std::move(entryKey);
    iv = std::move(entryIv);
    decryptor.reset();
    if (key) decryptor.emplace(*key, iv);
}

quint64 HlsDownloadEngine::_SegmentWriter::restart() {
    ++attempt;
    guarded([this] {
        cutBack();
        if (key) decryptor.emplace(*key, iv);
    });
    return attempt;
}

void HlsDownloadEngine::_SegmentWriter::feed(const char *data, qint64 size) {
    guarded([&] {
        if (decryptor)
            decryptor->update(data, size, [this](const char *plain, qint64 n) { write(plain, n); });
        else
            write(data, size);
    });
}

void HlsDownloadEngine::_SegmentWriter::finish() {
    guarded([this] {
        if (decryptor) decryptor->finish([this](const char *plain, qint64 n) { write(plain, n); });
    });
}

void HlsDownloadEngine::_SegmentWriter::drop() {
    invalidate();
    guarded([this] { cutBack(); });
}

void HlsDownloadEngine::_SegmentWriter::cutBack() {
    if (length == 0) return;
    if (!file->resize(start) || !file->seek(start)) throw FilesystemError(file->errorString());
    length = 0;
}

void HlsDownloadEngine::_SegmentWriter::write(const char *data, qint64 size) {
    while (size > 0) {
        const qint64 n = file->write(data, size);
        if (n <= 0) throw FilesystemError(file->errorString());
        data += n;
        size -= n;
        length += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Files

void HlsDownloadEngine::_copyInBlocks(const QString &from, const QString &to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) throw FilesystemError(in.errorString());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FilesystemError(out.errorString());
    QByteArray block(int(hls::kBlock), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0) throw FilesystemError(in.errorString());
        if (n == 0) break;
        if (out.write(block.constData(), n) != n) throw FilesystemError(out.errorString());
    }
    if (!out.flush()) throw FilesystemError(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError) throw FilesystemError(out.errorString());
}

void HlsDownloadEngine::_moveIntoPlace(const QString &from, const QString &to) {
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdString()), std::filesystem::path(to.toStdString()), ec);
    if (!ec) return;
    _copyInBlocks(from, to);
    QFile::remove(from); // a part file left behind is no failure
}

} // namespace zorbel
