#include "services/social/bilibili.h"

#include <QRegularExpression>

#include "core/json.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Bilibili's hosts: the short-link domain, the API host and the main web host.
constexpr char kShortLinkDomain[] = "b23.tv";
constexpr char kApiHost[] = "api.bilibili.com";
constexpr char kWebHost[] = "www.bilibili.com";

HeaderMap browserHeaders(std::optional<QString> referer = std::nullopt) {
    HeaderMap headers = {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}};
    if (referer) headers.append({QStringLiteral("Referer"), *referer});
    return headers;
}

// The record's progressive stream, or none for any failure of the player request.
QCoro::Task<std::optional<QString>> progressiveStream(FetchContext &ctx, QString bvid, qint64 cid) {
    PageRequest request{QByteArrayLiteral("GET"),
                        QStringLiteral("https://%1/x/player/wbi/playurl?bvid=%2&cid=%3&qn=80&type=&otype=json&fnver=0&fnval=4048&fourk=1")
                            .arg(QLatin1String(kApiHost), uriComponent(bvid), QString::number(cid)),
                        browserHeaders(QStringLiteral("https://%1/video/%2").arg(QLatin1String(kWebHost), uriComponent(bvid))),
                        {},
                        15s};
    auto asking = tryRequestPage(ctx, std::move(request));
    const auto answer = co_await std::move(asking);
    if (!answer || answer->status != 200) co_return std::nullopt;
    try {
        const Json root = decodeSiteJson(answer->body, "the player answer");
        if (!root.is_object() || json::optInt(root, "code") != 0) co_return std::nullopt;
        const Json *data = json::optObject(root, "data");
        const Json *durl = data ? json::optArray(*data, "durl") : nullptr;
        if (!durl || durl->empty() || !durl->front().is_object()) co_return std::nullopt;
        co_return json::optString(durl->front(), "url");
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

} // namespace

QCoro::Task<VideoInfo> fetchBilibili(FetchContext &ctx, QString url) {
    QString page = url;
    if (url.contains(QLatin1String(kShortLinkDomain))) {
        PageRequest resolve{QByteArrayLiteral("GET"), url, browserHeaders(), {}, 10s};
        auto resolving = tryRequestPage(ctx, std::move(resolve));
        const auto landed = co_await std::move(resolving);
        if (landed && landed->url.isValid()) page = landed->url.toString();
    }

    static const QRegularExpression bvPattern(QStringLiteral("/(BV[a-zA-Z0-9]+)"));
    static const QRegularExpression avPattern(QStringLiteral("/av(\\d+)"));
    std::optional<QString> bvid = extract(page, bvPattern);
    const std::optional<QString> avid = extract(page, avPattern);
    if (!bvid && !avid) throw AppError(S::errUnsupportedUrl());

    const QString query = bvid ? QStringLiteral("bvid=") + *bvid : QStringLiteral("aid=") + *avid;
    PageRequest view{QByteArrayLiteral("GET"), QStringLiteral("https://%1/x/web-interface/view?%2").arg(QLatin1String(kApiHost), query),
                     browserHeaders(QStringLiteral("https://%1").arg(QLatin1String(kWebHost))), {}, 15s};
    auto viewing = requestPage(ctx, std::move(view));
    const PageResponse viewAnswer = co_await std::move(viewing);

    Json viewJson;
    const Json *record = nullptr; // within viewJson
    if (viewAnswer.status == 200) {
        viewJson = decodeSiteJson(viewAnswer.body, "the view answer");
        if (viewJson.is_object() && json::optInt(viewJson, "code") == 0) record = json::optObject(viewJson, "data");
    }

    std::optional<QString> stream;
    if (record) {
        if (const auto own = json::optString(*record, "bvid")) bvid = own;
        const auto cid = wholeNumber(*record, "cid");
        if (cid && bvid) {
            auto streaming = progressiveStream(ctx, *bvid, *cid);
            stream = co_await std::move(streaming);
        }
    }

    if (!stream) {
        auto reading = fetchViaOpenGraph(ctx, page, QStringLiteral("bilibili"));
        co_return co_await std::move(reading);
    }

    VideoFormat format;
    format.formatId = QStringLiteral("bili_main");
    format.ext = QStringLiteral("mp4");
    format.vcodec = QStringLiteral("avc");
    format.acodec = QStringLiteral("aac");
    format.url = *stream;

    std::optional<QString> uploader, views;
    if (const Json *owner = json::optObject(*record, "owner")) uploader = json::optString(*owner, "name");
    if (const Json *stat = json::optObject(*record, "stat"))
        if (const auto count = wholeNumber(*stat, "view")) views = fmtCount(*count);
    co_return VideoInfo::forSocialMedia({format}, *bvid, QStringLiteral("bilibili"),
                                        json::optString(*record, "title").value_or(QStringLiteral("Bilibili Video")),
                                        wholeNumber(*record, "duration"), json::optString(*record, "pic"), uploader, views);
}

} // namespace zorbel::social
