/*
 * Turns a video link into the address of its embed page, requests that page and takes the media
 * address from its Open Graph tags. When there is no answer, or the page names no video, the
 * original link goes to the shared Open Graph reader.
 */
#include "services/social/odysee.h"

#include "services/social/site_request.h"
#include "services/social/social_sites.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

} // namespace

QString odyseeEmbedUrl(const QString &url) {
    const QString domain = QString::fromLatin1(sites::kOdysee) + QLatin1Char('/');
    const qsizetype at = url.indexOf(domain);
    if (at < 0) return url;
    return QString(url).insert(at + domain.size(), QStringLiteral("$/embed/"));
}

// Only the video address is required; a missing title gets a fixed one and a missing thumbnail
// stays none. The url is the original link and serves for the id alone.
std::optional<VideoInfo> readOdyseeEmbedPage(const QString &page, const QString &url) {
    std::optional<QString> video = extract(page, QStringLiteral(R"re(<meta property="og:video" content="([^"]+)")re"));
    if (!video) video = extract(page, QStringLiteral(R"re(<meta property="og:video:url" content="([^"]+)")re"));
    if (!video) return std::nullopt;
    // The address as the page writes it in an attribute: "&amp;" stands for "&".
    video->replace(QLatin1String("&amp;"), QLatin1String("&"));
    const auto title = extract(page, QStringLiteral(R"re(<meta property="og:title" content="([^"]+)")re"));
    const auto thumbnail = extract(page, QStringLiteral(R"re(<meta property="og:image" content="([^"]+)")re"));
    return VideoInfo::forSocialMedia({singleMp4Format(QStringLiteral("odysee_video"), *video)}, fallbackId(url),
                                     QStringLiteral("odysee"), html(title.value_or(QStringLiteral("Odysee Video"))),
                                     std::nullopt, thumbnail);
}

QCoro::Task<VideoInfo> fetchOdysee(FetchContext &ctx, QString url) {
    PageRequest request{QByteArrayLiteral("GET"), odyseeEmbedUrl(url),
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}}, {}, 20s};
    auto requesting = tryRequestPage(ctx, std::move(request));
    const auto answer = co_await std::move(requesting);
    if (answer) {
        // The status is not looked at: an error page without the video tags reads as none and
        // falls through.
        if (auto info = readOdyseeEmbedPage(answer->text(), url)) co_return std::move(*info);
    }
    auto reading = fetchViaOpenGraph(ctx, url, QStringLiteral("odysee"));
    co_return co_await std::move(reading);
}

} // namespace zorbel::social
