#pragma once

// What the readers of JSON-speaking APIs (Vimeo, Dailymotion, Twitter/X, Reddit) share beyond
// social_fetch.h and site_request.h: requests whose headers go out in the order the site expects
// and that can be kept from following redirects (tokens that must stay on their API host), and
// outside JSON decoded into an ordered tree with caps on size, nesting and keys.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"
#include "core/json.h"
#include "services/social/site_request.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

// One request of a site reader.
struct ApiRequest {
    QByteArray method = "GET";
    QString url;
    HttpHeaderList headers; // sent in this order
    QByteArray body;        // sent for POST
    int timeoutSec = 15;    // the whole exchange, body included
    int maxRedirects = 5;   // 0: a redirect answer is returned as it is
};

// Sends the request on the context's client and reads the whole answer (any status). Fails with
// the client's failure, a TimeoutError past the time limit, or past kMaxReaderBody.
QCoro::Task<PageResponse> siteSend(FetchContext &ctx, ApiRequest request);
// The same, none on any failure.
QCoro::Task<std::optional<PageResponse>> siteTrySend(FetchContext &ctx, ApiRequest request);

// Objects and arrays nested deeper than this, or an object with more keys, fail the decoding; so
// does a text longer than the largest body a reader takes in. The decoder is the core's capped one
// (core/outside_json.h).
inline constexpr int kSiteJsonDepth = 256;
inline constexpr std::size_t kSiteJsonKeys = 100000;
inline constexpr qint64 kSiteJsonBytes = kMaxReaderBody;

// Outside JSON in an ordered tree (members keep the order of the text; a repeated name replaces the
// earlier value in its place). Fails with JsonTypeError when the bytes are no JSON or pass a cap;
// `what` names the input in that failure.
Json decodeSiteJson(QByteArrayView bytes, const char *what);
// The same, none when the bytes are no JSON (a cap still fails).
std::optional<Json> tryDecodeSiteJson(QByteArrayView bytes);

// The object at a path of member names, or null when a step is missing or null; a step of another
// kind than an object fails with JsonTypeError.
const Json *objectAt(const Json &root, std::initializer_list<const char *> path);

} // namespace zorbel::social
