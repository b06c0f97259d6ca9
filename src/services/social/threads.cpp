/*
 * Turns a Threads post into one mp4 format. The page is fetched once and its text searched for a
 * video address, from the link-preview tags down to the addresses in the page's own data; the
 * hidden page is loaded only when all four patterns find nothing. Title, description and picture
 * come from the same text, so they can be present even when the video came from the hidden page.
 */
#include "services/social/threads.h"

#include <chrono>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/instagram.h"
#include "services/social/video_sniffer.h"

namespace zorbel::social {

namespace {

using meta_pages::Pattern;
using namespace std::chrono_literals;

constexpr auto kPageLimit = 20s;

// An absent match passes through as absent, which is what lets the next pattern be tried.
// "v.mp4?a=1&amp;b=2" becomes "v.mp4?a=1&b=2".
std::optional<QString> ampFixed(std::optional<QString> text) {
    if (text) text->replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

std::optional<QString> unescaped(std::optional<QString> text) {
    if (text) return urlUnescape(*text);
    return std::nullopt;
}

} // namespace

QCoro::Task<VideoInfo> fetchThreads(FetchContext &ctx, QString url) {
    // A failure of this request (bad address, connection, time limit) leaves the reader.
    PageRequest request{QByteArrayLiteral("GET"),
                        url,
                        {{QStringLiteral("User-Agent"), meta_pages::crawlerUa()}, {QStringLiteral("Accept"), QStringLiteral("text/html")}},
                        {},
                        kPageLimit};
    auto get = requestPage(ctx, std::move(request));
    const PageResponse response = co_await std::move(get);
    const QString text = response.text();

    // The tags' addresses are HTML attribute text: "&amp;" there is the "&" of the query.
    std::optional<QString> video = ampFixed(meta_pages::find(text, Pattern::ogVideoSecureUrl));
    if (!video) video = ampFixed(meta_pages::find(text, Pattern::ogVideo));
    // These two patterns need urlUnescape, not the "&amp;" repair used for the tags.
    if (!video) video = unescaped(meta_pages::find(text, Pattern::videoUrl));
    if (!video) video = unescaped(meta_pages::find(text, Pattern::videoVersions));
    const auto title = meta_pages::find(text, Pattern::ogTitle);
    auto description = meta_pages::find(text, Pattern::ogDescription);
    if (!description) description = meta_pages::find(text, Pattern::descriptionTag);
    const auto thumbnail = meta_pages::find(text, Pattern::ogImage);

    if (!video) {
        auto sniff = VideoSniffer::instance().sniffMatchingRequestUrl(QUrl(url));
        video = co_await std::move(sniff);
        // An empty answer counts as no video, so the check below throws and no format with an
        // empty address is returned.
        if (video && video->isEmpty()) video.reset();
    }
    if (!video) throw AppError(S::errExtractionFailed() + QStringLiteral(" (Threads)"));

    // The description stands in only when cleanTitle leaves nothing of the title.
    auto shown = cleanTitle(title);
    if (!shown) shown = cleanTitle(description);
    VideoFormat format;
    format.formatId = QStringLiteral("threads_video");
    format.ext = QStringLiteral("mp4");
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = video;
    co_return VideoInfo::forSocialMedia({format}, fallbackId(url), QStringLiteral("threads"),
                                        shown.value_or(QStringLiteral("Threads Post")), std::nullopt, thumbnail);
}

} // namespace zorbel::social
