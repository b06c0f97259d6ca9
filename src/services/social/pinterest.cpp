/*
 * Requests the pin page once and searches its text for an MP4 address, a title and a picture. The
 * reading is a separate function without network access, so it can run on any page text.
 */
#include "services/social/pinterest.h"

#include <QRegularExpression>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// The domain of Pinterest's image and video hosts (one label in front of it).
constexpr char kImageHostDomain[] = "pinimg.com";

} // namespace

QCoro::Task<VideoInfo> fetchPinterest(FetchContext &ctx, QString url) {
    PageRequest request{QByteArrayLiteral("GET"), url,
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)},
                         {QStringLiteral("Accept"), QStringLiteral("text/html")}},
                        {},
                        20s};
    // There is no second source here, so a failure of this request is not caught and ends the
    // read.
    auto requesting = requestPage(ctx, std::move(request));
    const PageResponse answer = co_await std::move(requesting);
    co_return readPinterestPage(answer.text(), url);
}

VideoInfo readPinterestPage(const QString &page, const QString &url) {
    static const QRegularExpression videoPattern(QStringLiteral("(https://[a-z0-9]+\\.") +
                                                 QRegularExpression::escape(QString::fromLatin1(kImageHostDomain)) +
                                                 QStringLiteral("/videos/[^\"\\\\]*?\\.mp4)"));
    // Backslash pairs are taken whole, so a title with an escaped quote is not cut there.
    static const QRegularExpression titlePattern(QStringLiteral(R"re("(?:grid_title|title)":"((?:[^"\\]|\\.)+)")re"));
    std::optional<QString> video = extract(page, videoPattern);
    if (video) video = urlUnescape(*video);

    std::optional<QString> title;
    if (const auto raw = extract(page, titlePattern)) title = cleanTitle(urlUnescape(*raw));
    // Reached also when cleanTitle leaves nothing of the JSON title. The tag is tried with its
    // attributes in both orders, as is the picture's below.
    if (!title) title = cleanTitle(extract(page, QStringLiteral(R"re(<meta content="([^"]+)" property="og:title")re")));
    if (!title) title = cleanTitle(extract(page, QStringLiteral(R"re(<meta property="og:title" content="([^"]+)")re")));

    std::optional<QString> thumbnail = extract(page, QStringLiteral(R"re(<meta content="([^"]+)" property="og:image")re"));
    if (!thumbnail) thumbnail = extract(page, QStringLiteral(R"re(<meta property="og:image" content="([^"]+)")re"));

    // ".../pin/123/" gives "123"; a link without that part, such as a short one, gets the fallback
    // id.
    const QString id = extract(url, QStringLiteral("/pin/(\\d+)")).value_or(fallbackId(url));
    if (!video) throw AppError(S::errExtractionFailed() + QStringLiteral(" (Pinterest)"));
    return VideoInfo::forSocialMedia({singleMp4Format(QStringLiteral("pin_video"), *video)}, id,
                                        QStringLiteral("pinterest"), title.value_or(QStringLiteral("Pinterest Pin")),
                                        std::nullopt, thumbnail);
}

} // namespace zorbel::social
