/*
 * Turns a post link into a VideoInfo with two requests to one API host: a POST that yields a guest
 * token, then a request for the post that carries it. The order is fixed, since the second request
 * cannot be built without the first one's token. The decoded post goes through firstVideo, which
 * picks one media object, and mp4Formats, which turns its variants into formats, best bitrate
 * first. A link without a post number and a post without a video end as an unsupported URL; an
 * unfit token, a post answer other than 200 or an empty format list ends as a failed extraction.
 */
#include "services/social/twitter.h"

#include <QRegularExpression>

#include <algorithm>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "services/social/reader_settings.h"

namespace zorbel::social {

namespace {

// Twitter's REST API host: the only host the bearer token and the guest token are sent to.
const QString kApiHost = QStringLiteral("api.twitter.com");

const QString kDesktopUa = QString::fromLatin1(kDesktopChromeUserAgent);

// The longest title kept whole, in characters.
constexpr qsizetype kTitleLimit = 120;

QString authorization() { return QStringLiteral("Bearer ") + ReaderSettings::twitterBearerToken(); }

// A guest token fit to go into a header: visible ASCII only, of a sane length.
bool usableToken(const QString &token) {
    // The length counts UTF-16 units: 256 still pass, 257 do not.
    if (token.isEmpty() || token.size() > 256) return false;
    // Space (0x20), line breaks and DEL (0x7f) fall outside the range, so an accepted token cannot
    // end its header line early.
    return std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

QString shortTitle(const QString &title) {
    // Counted in characters (code points), so that a cut never splits a surrogate pair.
    const QList<uint> points = title.toUcs4();
    // A title of 120 characters comes back unchanged; one of 121 becomes its first 120 plus three
    // dots. An emoji stored as a surrogate pair counts once here, though QString::size() would
    // count two.
    if (points.size() <= kTitleLimit) return title;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), kTitleLimit) + QStringLiteral("...");
}

// The result points into the given post and owns nothing, so the post must outlive it. Null means
// that the media list is missing or holds no video or animated GIF, as with a post of photos only.
const Json *firstVideo(const Json &post) {
    const Json *entities = objectAt(post, {"extended_entities"});
    const Json *media = entities ? json::optArray(*entities, "media") : nullptr;
    if (!media) return nullptr;
    for (const Json &item : *media) {
        const auto type = json::optString(item, "type");
        if (type == QLatin1String("video") || type == QLatin1String("animated_gif")) return &item;
    }
    return nullptr;
}

// Collects the MP4 variants, sorts them, then builds one format from each that has an address. An
// empty list is a normal result here; the caller turns it into an error.
QList<VideoFormat> mp4Formats(const Json &media) {
    struct Variant {
        qint64 bitrate;
        std::optional<QString> url;
    };
    QList<Variant> variants;
    const Json *info = objectAt(media, {"video_info"});
    const Json *list = info ? json::optArray(*info, "variants") : nullptr;
    if (list) {
        for (const Json &v : *list) {
            // An absent content type compares unequal as well, so such a variant is skipped.
            if (json::optString(v, "content_type") != QLatin1String("video/mp4")) continue;
            // A missing bitrate counts as 0, which puts the variant at the end after sorting.
            variants.append({wholeNumber(v, "bitrate").value_or(0), json::optString(v, "url")});
        }
    }
    // The stable sort keeps the site's own order among variants of equal bitrate.
    std::stable_sort(variants.begin(), variants.end(), [](const Variant &a, const Variant &b) { return a.bitrate > b.bitrate; });
    QList<VideoFormat> formats;
    for (const Variant &v : variants) {
        if (!v.url) continue;
        VideoFormat f;
        f.formatId = QStringLiteral("tw_") + QString::number(v.bitrate);
        f.ext = QStringLiteral("mp4");
        f.vcodec = QStringLiteral("h264");
        f.acodec = QStringLiteral("aac");
        // The bitrate is divided by 1000 here but kept whole in the id: 832000 gives a tbr of
        // 832.0 and the id "tw_832000".
        f.tbr = double(v.bitrate) / 1000.0;
        f.url = *v.url;
        formats.append(std::move(f));
    }
    return formats;
}

} // namespace

QCoro::Task<VideoInfo> fetchTwitter(FetchContext &ctx, QString url) {
    // Captures digits only, from "/status/123" as well as "/statuses/123", so the id can go into
    // the API path without escaping.
    static const QRegularExpression statusPattern(QStringLiteral(R"(/status(?:es)?/(\d+))"));
    const auto id = extract(url, statusPattern);
    if (!id) throw AppError(S::errUnsupportedUrl());

    // Neither request follows a redirect: the tokens go to the API host and nowhere else.
    PageRequest activation;
    activation.method = "POST";
    activation.url = QStringLiteral("https://") + kApiHost + QStringLiteral("/1.1/guest/activate.json");
    activation.headers = {{QStringLiteral("Authorization"), authorization()}, {QStringLiteral("User-Agent"), kDesktopUa}};
    activation.maxRedirects = 0;
    activation.limitNamesAddress = false;
    auto activating = requestPage(ctx, activation);
    const PageResponse activated = co_await std::move(activating);
    std::optional<QString> guestToken;
    if (activated.status == 200) {
        // A body that cannot be decoded, is no object or has no text under "guest_token" leaves
        // guestToken empty; the check below then gives one error for all these cases.
        try {
            const auto decoded = tryDecodeSiteJson(activated.body);
            if (decoded && decoded->is_object()) {
                const auto it = decoded->find("guest_token");
                if (it != decoded->end() && it->is_string()) guestToken = QString::fromStdString(it->get<std::string>());
            }
        } catch (...) {
        }
    }
    if (!guestToken || !usableToken(*guestToken)) throw AppError(S::errExtractionFailed());

    PageRequest show;
    show.url = QStringLiteral("https://") + kApiHost + QStringLiteral("/1.1/statuses/show/") + *id +
               QStringLiteral(".json?tweet_mode=extended");
    show.headers = {{QStringLiteral("Authorization"), authorization()},
                    {QStringLiteral("x-guest-token"), *guestToken},
                    {QStringLiteral("User-Agent"), kDesktopUa}};
    show.maxRedirects = 0;
    show.limitNamesAddress = false;
    auto reading = requestPage(ctx, show);
    const PageResponse answer = co_await std::move(reading);
    if (answer.status != 200) throw AppError(S::errExtractionFailed());

    const Json post = decodeSiteJson(answer.body, "the post");
    // media points into post, which therefore has to stay alive and unchanged until the thumbnail
    // is read in the last statement.
    const Json *media = firstVideo(post);
    if (!media) throw AppError(S::errUnsupportedUrl());
    QList<VideoFormat> formats = mp4Formats(*media);
    if (formats.isEmpty()) throw AppError(S::errExtractionFailed());

    std::optional<QString> title = json::optString(post, "full_text");
    // Read only when "full_text" is absent; with neither field, the fixed title in the last
    // statement is used.
    if (!title) title = json::optString(post, "text");
    std::optional<QString> uploader;
    if (const Json *user = objectAt(post, {"user"})) uploader = json::optString(*user, "name");
    co_return VideoInfo::forSocialMedia(std::move(formats), *id, QStringLiteral("twitter"),
                                        shortTitle(title.value_or(QStringLiteral("Twitter/X Video"))), std::nullopt,
                                        json::optString(*media, "media_url_https"), uploader);
}

} // namespace zorbel::social
