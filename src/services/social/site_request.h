#pragma once

// Requests of the site readers whose headers go out in a fixed order (the sites' own web clients
// send them so) and whose failure either passes to the reader or reads as no answer.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

// Request headers in the order they are sent.
using OrderedHeaders = QList<QPair<QString, QString>>;

// The desktop browser the readers of the smaller sites pose as.
inline constexpr char kDesktopChromeUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// The largest body a reader takes in; a longer one is a failure.
inline constexpr qint64 kMaxReaderBody = FetchContext::kMaxBody;

struct SiteRequest {
    QByteArray method = "GET";
    QString url;
    OrderedHeaders headers;
    QByteArray body;
    std::chrono::milliseconds limit = std::chrono::seconds(15);
};

// The whole response (redirects followed, any status) within the request's limit. A failure of
// the transport, the time limit or a body over kMaxReaderBody passes to the caller; the texts name
// the address without its query (where tokens and client ids travel). A URL that cannot be parsed
// fails at once.
QCoro::Task<PageResponse> requestPage(FetchContext &ctx, SiteRequest request);

// The same, but none on any failure of the request (a URL that cannot be parsed still fails).
QCoro::Task<std::optional<PageResponse>> tryRequestPage(FetchContext &ctx, SiteRequest request);

// The text percent-encoded as a URI component: everything but letters, digits and - _ . ! ~ * ' ( ).
QString uriComponent(const QString &text);

// The one format of a reader that finds a single media address: MP4, H.264 and AAC, nothing else
// known of it.
VideoFormat singleMp4Format(const QString &formatId, const QString &url);

// A count or length of a JSON answer as a whole number: an integer as it is, a real with its
// fraction dropped; none when missing or null. Another kind, or a real out of range, fails.
std::optional<qint64> wholeNumber(const Json &obj, const char *key);

} // namespace zorbel::social
