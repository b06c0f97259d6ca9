#pragma once

// What the readers of the smaller sites share beyond social_fetch.h: the browser they pose as, and
// small readers of the addresses and answers they get. Their requests are PageRequests sent with
// requestPage or tryRequestPage (social_fetch.h), headers in the order the sites' own clients use.

#include <QString>

#include <optional>

#include "core/json.h"
#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

// The desktop browser the readers of the smaller sites pose as.
inline constexpr char kDesktopChromeUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// The text percent-encoded as a URI component: everything but letters, digits and - _ . ! ~ * ' ( ).
QString uriComponent(const QString &text);

// The one format of a reader that finds a single media address: MP4, H.264 and AAC, nothing else
// known of it.
VideoFormat singleMp4Format(const QString &formatId, const QString &url);

// A count or length of a JSON answer as a whole number: an integer as it is, a real with its
// fraction dropped; none when missing or null. Another kind, or a real out of range, fails.
std::optional<qint64> wholeNumber(const Json &obj, const char *key);

} // namespace zorbel::social
