// The page readers of the Facebook, TikTok, Instagram and Threads readers over hostile page text:
// the Facebook finders and the tests of collected tracks (encode tag, byte range, ranking), the
// TikTok item record (JSON inside a script tag, its renditions included) and request test, the
// Instagram and Threads page patterns, and the link forms. Every address they give must be one the input held.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app_error.h"
#include "services/social/facebook.h"
#include "services/social/instagram.h"
#include "services/social/tiktok.h"

using namespace zorbel;
using namespace zorbel::social;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    for (const auto &found : {facebook::fbHd(text), facebook::fbSd(text)}) {
        if (found && !facebook::isFbVideoUrl(found)) std::abort();
    }
    (void)facebook::fbTitle(text);
    (void)facebook::fbThumb(text);
    (void)facebook::fbEncodeTag(text);
    (void)facebook::fbLooksLikeVideoTrack(text);
    (void)facebook::fbVariant(text);
    (void)facebook::fbUnwrapLoginRedirect(text);
    const QString stripped = facebook::fbStripByteRange(text);
    if (stripped.size() > text.size()) std::abort();
    const auto best = facebook::fbPickBestTrack(text.split(QLatin1Char('\n')));
    if (!best) std::abort();

    try {
        const tiktok::Item item = tiktok::ttItemOf(text);
        if (item.playAddr) (void)tiktok::ttLooksLikeVideo(*item.playAddr);
        // The renditions are bounded, each with an address.
        if (item.renditions.size() > tiktok::kMaxRenditions) std::abort();
        for (const tiktok::Rendition &r : item.renditions)
            if (r.url.isEmpty() || r.urls.isEmpty() || r.urls.size() > tiktok::kMaxRenditions || r.urls.first() != r.url)
                std::abort();
    } catch (const JsonTypeError &) {
        // A field of another kind: the reader fails the fetch with this text.
    }
    (void)tiktok::ttLooksLikeVideo(text);
    (void)tiktok::isShortLink(text);
    (void)tiktok::isVideoLink(text);

    (void)instagram::shortcode(text);
    using meta_pages::Pattern;
    for (Pattern p : {Pattern::ogVideoSecureUrl, Pattern::ogVideo, Pattern::ogTitle, Pattern::ogDescription,
                      Pattern::ogImage, Pattern::videoUrl, Pattern::videoVersions, Pattern::videoTag,
                      Pattern::contentUrl, Pattern::caption, Pattern::thumbnailUrl, Pattern::descriptionTag}) {
        const auto found = meta_pages::find(text, p);
        if (found && !text.contains(*found)) std::abort();
    }
    return 0;
}
