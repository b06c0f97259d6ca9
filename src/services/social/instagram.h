#pragma once

// The Instagram reader: a post, reel or TV link read into one format, "ig_video". The embed page of
// the post's shortcode, the link as a phone sees it and the link as the link-preview crawler sees it
// are requested together and read in that order; the hidden page's first media request is the last
// resort. A post whose video nobody shows asks the user to sign in.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchInstagram(FetchContext &ctx, QString url);

namespace instagram {

// The hosts the reader talks to, in one place.
QString webHost();  // the main web host
QString homeUrl();  // its https home page

// The shortcode of a "/p/", "/reel/" or "/tv/" link, or none.
std::optional<QString> shortcode(const QString &link);

} // namespace instagram

// What the Instagram and Threads readers share: their user agents and page patterns.
namespace meta_pages {
QString desktopUa();
QString phoneUa();
QString crawlerUa(); // Facebook's link-preview crawler

enum class Pattern {
    ogVideoSecureUrl,
    ogVideo,
    ogTitle,
    ogDescription,
    ogImage,
    videoUrl,
    videoVersions,
    videoTag,
    contentUrl,
    caption,
    thumbnailUrl,
    descriptionTag,
};
// The group of the pattern's first match in the text, or none.
std::optional<QString> find(const QString &text, Pattern pattern);
} // namespace meta_pages

} // namespace zorbel::social
