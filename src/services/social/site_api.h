#pragma once

// What the readers of JSON answers share beyond social_fetch.h and site_request.h: outside JSON
// decoded into an ordered tree with caps on size, nesting and keys (core/outside_json.h), and a
// walk along member names.

#include <QByteArrayView>

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "core/http_page.h"
#include "core/json.h"
#include "services/social/site_request.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

// Objects and arrays nested deeper than this, or an object with more keys, fail the decoding; so
// does a text longer than the largest body a reader takes in. The decoder is the core's capped one
// (core/outside_json.h).
inline constexpr int kSiteJsonDepth = 256;
inline constexpr std::size_t kSiteJsonKeys = 100000;
inline constexpr qint64 kSiteJsonBytes = kMaxPageBody;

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
