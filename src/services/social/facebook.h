#pragma once

// The Facebook reader: a video, reel, watch, shared or short link, a post or a story, read into up
// to two formats, "fb_hd" and "fb_sd". Cheap roads first: two plain page requests with different
// user agents, then the watch and reel pages of the video number, then a hidden page that reads the
// page's markup (and taps through the "tap to view" gate of stories), then a hidden page whose media
// requests are collected, ranked and probed. When all of them find nothing, the user is asked to
// sign in (a story, or a fetch without a cookie), or told that extraction failed.

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchFacebook(FetchContext &ctx, QString url);

namespace facebook {

// The hosts the reader talks to, in one place.
QString mainDomain();   // the site's registrable domain
QString wwwHost();      // the web host every page is read from
QString watchShortDomain();
QString shortAliasDomain();
QString mediaCdnDomain();
QString videoHost();    // the "video." host of the main domain
QString homeUrl();      // https root of the web host: the Referer of every format

// The link at the end of its redirects (at most five, none followed automatically).
QCoro::Task<QString> fbResolveRedirects(FetchContext &ctx, QString link);
// The target of a sign-in page's "next" parameter, when it is an http(s) address on the site's own
// domain; otherwise the URL itself.
QString fbUnwrapLoginRedirect(const QString &url);
// The link moved to the web host ("m.", "web.", "mbasic." and a bare domain become "www.").
QString fbVariant(const QString &link);

// The finders over a page text.
std::optional<QString> fbHd(const QString &page);
std::optional<QString> fbSd(const QString &page);
std::optional<QString> fbTitle(const QString &page);
std::optional<QString> fbThumb(const QString &page);

bool isFbVideoUrl(const std::optional<QString> &url);
// A ranged probe of the first KiB: false for an error status, an image, text or JSON, or a file
// under 20 KiB; true otherwise, and on any failure of the probe.
QCoro::Task<bool> fbUrlIsRealVideo(FetchContext &ctx, QString url);
// The best of the collected tracks (progressive before untagged before dash), byte range removed.
std::optional<QString> fbPickBestTrack(const QStringList &urls);
QString fbStripByteRange(const QString &url);
// The lower-cased text of the "efg" parameter's base64, or none.
std::optional<QString> fbEncodeTag(const QString &url);
// The test given to the request collection: a media-CDN video track, never an image or audio.
bool fbLooksLikeVideoTrack(const QString &url);

// The page scripts of the two hidden-page steps.
const QString &storyReadScript();
const QString &storyNudgeScript();

} // namespace facebook

} // namespace zorbel::social
