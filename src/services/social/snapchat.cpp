/*
 * Fetches a Spotlight page with a desktop browser's User-Agent and builds the video's info from
 * the ld+json inside it. fetchSnapchat does the network part and hands the text and the link to
 * readSnapchatPage, which works on them alone. That one has videoObject pick the describing JSON
 * object, then requires a media address in it, while title, id and thumbnail have fall-backs or
 * may be missing.
 */
#include "services/social/snapchat.h"

#include <QRegularExpression>

#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// The first ld+json value of the page that is (or lists, or holds in "@graph") a VideoObject.
std::optional<Json> videoObject(const QString &page) {
    // The lazy body ends at the first closing tag, so two scripts on a page give two matches, and
    // [\s\S] lets a body run over several lines.
    static const QRegularExpression scripts(QStringLiteral(R"(<script[^>]*type="application/ld\+json"[^>]*>([\s\S]*?)</script>)"));
    for (auto it = scripts.globalMatch(page); it.hasNext();) {
        Json value;
        try {
            value = decodeSiteJson(it.next().captured(1).toUtf8(), "an ld+json script");
        } catch (const JsonTypeError &) {
            // Broken JSON and a passed cap both land here and cost just this script. The iterator
            // has already moved on, so the loop goes to the next one.
            continue;
        }
        const auto isVideoObject = [](const Json &candidate) {
            if (!candidate.is_object()) return false;
            const auto type = candidate.find("@type");
            return type != candidate.end() && type->is_string() && type->get_ref<const std::string &>() == "VideoObject";
        };
        // Moved out, never copied: the tree comes from the page.
        Json *candidates = nullptr;
        if (value.is_array()) {
            candidates = &value;
        } else if (value.is_object()) {
            // An object with a "@graph" array is judged by that array's entries, not by its own
            // "@type".
            const auto graph = value.find("@graph");
            if (graph != value.end() && graph->is_array()) candidates = &*graph;
            else if (isVideoObject(value)) return std::optional<Json>(std::move(value));
        }
        if (!candidates) continue;
        for (Json &candidate : *candidates)
            if (isVideoObject(candidate)) return std::optional<Json>(std::move(candidate));
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<VideoInfo> fetchSnapchat(FetchContext &ctx, QString url) {
    PageRequest request{QByteArrayLiteral("GET"), url,
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)},
                         {QStringLiteral("Accept"), QStringLiteral("text/html")}},
                        {},
                        20s};
    auto requesting = requestPage(ctx, std::move(request));
    const PageResponse answer = co_await std::move(requesting);
    co_return readSnapchatPage(answer.text(), url);
}

VideoInfo readSnapchatPage(const QString &page, const QString &url) {
    const auto video = videoObject(page);
    const std::optional<QString> address = video ? json::optString(*video, "contentUrl") : std::nullopt;
    if (!address) throw AppError(S::errExtractionFailed() + QStringLiteral(" (Snapchat)"));

    std::optional<QString> thumbnail;
    // A list gives its first entry, and an empty list leaves the thumbnail out. A first entry that
    // is no text fails the whole read.
    if (const auto it = video->find("thumbnailUrl"); it != video->end() && !it->is_null()) {
        if (it->is_array()) {
            if (!it->empty()) {
                if (!it->front().is_string()) throw JsonTypeError(QStringLiteral("\"thumbnailUrl\" should hold texts"));
                thumbnail = fromStd(it->front().get<std::string>());
            }
        } else {
            thumbnail = json::optString(*video, "thumbnailUrl");
        }
    }
    // cleanTitle gives none when a text cleans down to nothing, so a "name" of mere blanks still
    // falls through to "description" and then to the fixed title.
    std::optional<QString> title = cleanTitle(json::optString(*video, "name"));
    if (!title) title = cleanTitle(json::optString(*video, "description"));
    // "/spotlight/W7_ab-c?x=1" gives "W7_ab-c", since "?" is outside the class; a link of another
    // shape gets its hash as id.
    const QString id = extract(url, QStringLiteral("/spotlight/([A-Za-z0-9_-]+)")).value_or(fallbackId(url));
    return VideoInfo::forSocialMedia({singleMp4Format(QStringLiteral("snap_video"), *address)}, id,
                                        QStringLiteral("snapchat"), title.value_or(QStringLiteral("Snapchat Spotlight")),
                                        std::nullopt, thumbnail);
}

} // namespace zorbel::social
