/*
 * Asks Streamable's API for the video named by the first path segment of the link and makes one
 * format of each listed file that has an address. The formats are sorted tallest first before they
 * go into the VideoInfo. An unsuccessful status and a record without usable files both end in the
 * same extraction failure.
 */
#include "services/social/streamable.h"

#include <QUrl>

#include <algorithm>

#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Streamable's public API host.
constexpr char kApiHost[] = "api.streamable.com";

} // namespace

QCoro::Task<VideoInfo> fetchStreamable(FetchContext &ctx, QString url) {
    // The first path segment, as the link writes it (still percent-encoded).
    const QString id = QUrl(url).path(QUrl::FullyEncoded).section(QLatin1Char('/'), 1, 1);
    // "/abc12" and "/abc12/more" both give "abc12". The bare site address gives an empty id and
    // fails here, before any request is made.
    if (id.isEmpty()) throw AppError(S::errUnsupportedUrl());

    PageRequest request{QByteArrayLiteral("GET"), QStringLiteral("https://%1/videos/%2").arg(QLatin1String(kApiHost), id),
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}}, {}, 15s};
    auto requesting = requestPage(ctx, std::move(request));
    const PageResponse answer = co_await std::move(requesting);

    QList<VideoFormat> formats;
    std::optional<QString> title, thumbnail;
    // Another status is not reported on its own: the list stays empty and the check after this
    // block fails.
    if (answer.status == 200) {
        const Json record = decodeSiteJson(answer.body, "the video record");
        if (!record.is_object())
            throw JsonTypeError(QStringLiteral("the video record should be an object, found %1").arg(QString::fromUtf8(record.type_name())));
        if (const Json *files = json::optObject(record, "files")) {
            for (auto it = files->begin(); it != files->end(); ++it) {
                // An entry that is not an object or has no address is skipped, so one incomplete
                // rendition does not cost the others.
                if (!it->is_object()) continue;
                const auto address = json::optString(*it, "url");
                if (!address) continue;
                VideoFormat format;
                // The record's own key tells the renditions apart: a key "mp4" gives
                // "streamable_mp4".
                format.formatId = QStringLiteral("streamable_") + fromStd(it.key());
                format.ext = QStringLiteral("mp4");
                format.height = wholeNumber(*it, "height");
                format.width = wholeNumber(*it, "width");
                format.vcodec = QStringLiteral("h264");
                format.acodec = QStringLiteral("aac");
                format.filesize = wholeNumber(*it, "size");
                format.url = address->startsWith(QLatin1String("//")) ? QStringLiteral("https:") + *address : *address;
                formats.append(std::move(format));
            }
        }
        title = json::optString(record, "title");
        thumbnail = json::optString(record, "thumbnail_url");
    }
    if (formats.isEmpty()) throw AppError(S::errExtractionFailed());
    // A format without a height counts as 0 and goes last: 720, none, 1080 becomes 1080, 720,
    // none. The stable sort keeps equal heights in the record's order.
    std::stable_sort(formats.begin(), formats.end(), [](const VideoFormat &a, const VideoFormat &b) {
        return a.height.value_or(0) > b.height.value_or(0);
    });
    // The id was kept percent-encoded for the API address and is decoded only now, so "a%20b" is
    // reported as "a b".
    co_return VideoInfo::forSocialMedia(formats, QUrl::fromPercentEncoding(id.toUtf8()), QStringLiteral("streamable"),
                                        title.value_or(QStringLiteral("Streamable Video")), std::nullopt, thumbnail);
}

} // namespace zorbel::social
