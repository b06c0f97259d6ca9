/*
 * Reads a public Telegram post through its embed page. fetchTelegram takes the channel and post
 * number out of the link and loads the page; readTelegramEmbedPage then finds the video, the text
 * and the poster in the HTML by pattern. The video alone is required: a missing text is replaced
 * by a title made from the channel, and a missing poster stays empty.
 */
#include "services/social/telegram.h"

#include <QRegularExpression>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Telegram's link domains: the short one (which serves the embed pages) and the long one.
constexpr char kShortDomain[] = "t.me";
constexpr char kLongDomain[] = "telegram.me";

} // namespace

QCoro::Task<VideoInfo> fetchTelegram(FetchContext &ctx, QString url) {
    static const QRegularExpression postPattern(
        QStringLiteral("(?:%1|%2)/([A-Za-z0-9_]+)/(\\d+)")
            .arg(QRegularExpression::escape(QString::fromLatin1(kShortDomain)),
                 QRegularExpression::escape(QString::fromLatin1(kLongDomain))));
    const auto post = postPattern.match(url);
    // A link to a channel without a post number, such as "t.me/name", ends here.
    if (!post.hasMatch()) throw AppError(S::errUnsupportedUrl());
    const QString channel = post.captured(1);
    const QString number = post.captured(2);

    // The request goes to the short domain even when the link used the long one. Both captured
    // parts hold just letters, digits and underscores, so they need no encoding.
    PageRequest request{QByteArrayLiteral("GET"),
                        QStringLiteral("https://%1/%2/%3?embed=1").arg(QLatin1String(kShortDomain), channel, number),
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)},
                         {QStringLiteral("Accept"), QStringLiteral("text/html")}},
                        {},
                        20s};
    auto requesting = requestPage(ctx, std::move(request));
    const PageResponse answer = co_await std::move(requesting);
    co_return readTelegramEmbedPage(answer.text(), channel, number);
}

// Works on the page text alone and sends no request, so it can be run on a stored page.
VideoInfo readTelegramEmbedPage(const QString &page, const QString &channel, const QString &number) {

    // The pattern expects "src" directly before "class", so it depends on the order in which the
    // page writes the attributes.
    std::optional<QString> video = extract(page, QStringLiteral(R"re(<video src="([^"]+)" class="tgme_widget_message_video)re"));
    if (!video) throw AppError(S::errExtractionFailed() + QStringLiteral(" (Telegram)"));
    // The address comes from an HTML attribute, where "&" is written as "&amp;": "a=1&amp;b=2" has
    // to become "a=1&b=2" before it can be requested.
    video->replace(QLatin1String("&amp;"), QLatin1String("&"));

    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    // The match may run over several lines and stops at the first closing "div". Tags inside it
    // are removed before cleanTitle sees the text.
    std::optional<QString> text =
        extract(page, QStringLiteral(R"re(tgme_widget_message_text js-message_text" dir="auto">([\s\S]*?)</div>)re"));
    if (text) text = cleanTitle(QString(*text).remove(tags));
    const auto poster =
        extract(page, QStringLiteral(R"re(tgme_widget_message_video_thumb" style="background-image:url\('([^']+)'\))re"));

    // The id joins both parts because the post number is counted within its channel: "name" and
    // "123" give "name_123".
    return VideoInfo::forSocialMedia({singleMp4Format(QStringLiteral("telegram_video"), *video)},
                                        channel + QLatin1Char('_') + number, QStringLiteral("telegram"),
                                        text.value_or(QStringLiteral("Telegram - ") + channel), std::nullopt, poster);
}

} // namespace zorbel::social
