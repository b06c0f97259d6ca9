/*
 * Reads a SoundCloud track in two API steps: the link is resolved to a track record, then the
 * address the record gives for one transcoding is asked for the real stream address. Both requests
 * carry a client id, taken from the remembered one or the settings. When the API refuses the id,
 * the site's home page and scripts are searched for another and the resolve is repeated once. The
 * remembered id is shared by all fetches in the process, so what one call learns serves the next.
 */
#include "services/social/soundcloud.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/reader_settings.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"
#include "services/social/social_sites.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// SoundCloud's API host and the host of its web client's scripts.
constexpr char kApiHost[] = "api-v2.soundcloud.com";
constexpr char kAssetHost[] = "a-v2.sndcdn.com";

// The most script addresses of the home page that are read for a client id.
constexpr int kMaxScripts = 64;

// The one copy of the id behind the scrape, the fetch and the test accessors; writing through the
// reference changes it for all of them.
std::optional<QString> &remembered() {
    static std::optional<QString> id;
    return id;
}

HeaderMap browserHeaders() {
    return {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}};
}

// A request that carries the client id: its failure passes on with the id taken out of its text.
QCoro::Task<PageResponse> requestWithId(FetchContext &ctx, QString url, QString clientId) {
    // The id is part of the address, so an error text that quotes the address would carry it along
    // to the user.
    PageRequest request{QByteArrayLiteral("GET"), url, browserHeaders(), {}, 15s};
    auto requesting = requestPage(ctx, std::move(request));
    QString failure;
    try {
        co_return co_await std::move(requesting);
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    // The empty check matters because replacing an empty string would insert the mark around every
    // character of the text.
    if (!clientId.isEmpty()) failure.replace(clientId, QStringLiteral("…"));
    // Any standard exception leaves here as a NetworkError, with its text kept but its former type
    // gone. An HTTP refusal takes the other way out: it is returned as an answer, and
    // fetchSoundCloud looks at its status.
    throw NetworkError(failure);
}

// A script body in the character set of its Content-Type, Latin-1 when it names none.
QString scriptText(const PageResponse &script) {
    static const QRegularExpression charsetPattern(QStringLiteral(R"(charset\s*=\s*["']?([A-Za-z0-9._:-]+))"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const auto match = charsetPattern.match(script.headers.value(QStringLiteral("content-type")));
    if (match.hasMatch()) {
        // A header such as "text/javascript; charset=utf-8" gives "utf-8". A name the decoder does
        // not know falls through to Latin-1, which maps each byte to one character and so leaves
        // an ASCII id readable.
        QStringDecoder decoder(match.captured(1).toLatin1().constData());
        if (decoder.isValid()) return decoder.decode(script.body);
    }
    return QString::fromLatin1(script.body);
}

} // namespace

std::optional<QString> rememberedSoundCloudClientId() { return remembered(); }

void setRememberedSoundCloudClientIdForTesting(std::optional<QString> id) { remembered() = std::move(id); }

QString canonicalSoundCloudLink(const QString &url) {
    static const QRegularExpression start(QStringLiteral("^https?://(m\\.|www\\.|on\\.)?") +
                                          QRegularExpression::escape(QString::fromLatin1(sites::kSoundCloud)));
    const auto match = start.match(url);
    if (!match.hasMatch()) return url;
    return QStringLiteral("https://") + QString::fromLatin1(sites::kSoundCloud) + url.mid(match.capturedEnd());
}

QStringList soundCloudScriptUrls(const QString &homePage) {
    static const QRegularExpression scriptPattern(QStringLiteral("https://") +
                                                  QRegularExpression::escape(QString::fromLatin1(kAssetHost)) +
                                                  QStringLiteral("/assets/[A-Za-z0-9._-]+\\.js"));
    QStringList scripts;
    QSet<QString> seen;
    // The limit counts distinct addresses, so repeats do not use it up. The list keeps page order,
    // which the scrape relies on when it walks backwards, and the set makes the repeat check
    // quick.
    for (auto it = scriptPattern.globalMatch(homePage); it.hasNext() && scripts.size() < kMaxScripts;) {
        const QString address = it.next().captured(0);
        if (!seen.contains(address)) {
            seen.insert(address);
            scripts.append(address);
        }
    }
    return scripts;
}

std::optional<QString> soundCloudClientIdIn(const QString &script) {
    // Exactly 32 letters or digits between the quotes are accepted; a shorter or longer value
    // gives none.
    static const QRegularExpression idPattern(QStringLiteral("client_id:\"([0-9a-zA-Z]{32})\""));
    return extract(script, idPattern);
}

QCoro::Task<std::optional<QString>> scrapeSoundCloudClientId(FetchContext &ctx) {
    // A remembered id ends the search before any request, so a caller whose id was refused must
    // clear it first.
    if (remembered()) co_return std::optional<QString>(*remembered());

    PageRequest home{QByteArrayLiteral("GET"), QStringLiteral("https://%1/").arg(QLatin1String(sites::kSoundCloud)),
                     browserHeaders(), {}, 15s};
    auto loading = tryRequestPage(ctx, std::move(home));
    const auto homePage = co_await std::move(loading);
    if (!homePage) co_return std::nullopt;

    const QStringList scripts = soundCloudScriptUrls(homePage->text());
    // The id lives in one of the last scripts the page names.
    for (qsizetype i = scripts.size() - 1; i >= 0; --i) {
        PageRequest reading{QByteArrayLiteral("GET"), scripts.at(i), browserHeaders(), {}, 12s};
        auto fetching = tryRequestPage(ctx, std::move(reading));
        const auto script = co_await std::move(fetching);
        // A script that cannot be loaded is passed over, and the search goes on with the one
        // before it.
        if (!script) continue;
        if (const auto id = soundCloudClientIdIn(scriptText(*script))) {
            // Stored before the API has seen it; if it is refused, a later fetch drops it again.
            remembered() = *id;
            co_return id;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<VideoInfo> fetchSoundCloud(FetchContext &ctx, QString url) {
    const QString link = canonicalSoundCloudLink(url);
    const auto resolveUrl = [&link](const QString &clientId) {
        // All three values go into one arg call. The encoded link contains sequences such as
        // "%2F", which chained calls could take for the place marker "%2".
        return QStringLiteral("https://%1/resolve?url=%2&client_id=%3")
            .arg(QLatin1String(kApiHost), uriComponent(link), uriComponent(clientId));
    };

    QString clientId = remembered().value_or(ReaderSettings::soundCloudClientId());
    auto resolving = requestWithId(ctx, resolveUrl(clientId), clientId);
    PageResponse resolved = co_await std::move(resolving);
    if (resolved.status == 401 || resolved.status == 403) {
        // A refused id is not tried again: the scrape looks for the current one.
        if (remembered() == clientId) remembered().reset();
        // The refused id is forgotten by now, so the scrape really searches. If another fetch has
        // meanwhile remembered a different id, the scrape returns that one without a request.
        auto scraping = scrapeSoundCloudClientId(ctx);
        const auto fresh = co_await std::move(scraping);
        // Finding the same id again would only repeat the refusal, so the first answer is kept and
        // its status fails the check below.
        if (fresh && *fresh != clientId) {
            clientId = *fresh;
            auto again = requestWithId(ctx, resolveUrl(clientId), clientId);
            resolved = co_await std::move(again);
        }
    } else if (!remembered()) {
        // Reached with any status but 401 and 403: a 404, for instance, says the track was not
        // found, not that the id is bad.
        remembered() = clientId;
    }
    if (resolved.status != 200) throw AppError(S::errExtractionFailed() + QStringLiteral(" (SoundCloud)"));

    const Json track = decodeSiteJson(resolved.body, "the track");
    if (!track.is_object())
        throw JsonTypeError(QStringLiteral("the track should be an object, found %1").arg(QString::fromUtf8(track.type_name())));
    const Json *media = json::optObject(track, "media");
    const Json *transcodings = media ? json::optArray(*media, "transcodings") : nullptr;
    if (!transcodings || transcodings->empty()) throw AppError(S::errExtractionFailed());
    const Json *chosen = nullptr;
    // The first progressive transcoding wins; without one the first of the list is taken, which
    // exists because an empty list was turned away above.
    for (const Json &transcoding : *transcodings) {
        const Json *format = json::optObject(transcoding, "format");
        if (format && json::optString(*format, "protocol") == QStringLiteral("progressive")) {
            chosen = &transcoding;
            break;
        }
    }
    if (!chosen) chosen = &transcodings->front();
    const Json *chosenFormat = json::optObject(*chosen, "format");
    const bool hls = chosenFormat && json::optString(*chosenFormat, "protocol") == QStringLiteral("hls");
    const auto streamInfo = json::optString(*chosen, "url");
    if (!streamInfo) throw AppError(S::errExtractionFailed());

    auto streaming = requestWithId(ctx, *streamInfo + QStringLiteral("?client_id=") + uriComponent(clientId), clientId);
    const PageResponse stream = co_await std::move(streaming);
    // Stays empty for a status other than 200, an answer that is not an object, or a "url" that is
    // missing or not a string, so these cases share one failure below.
    std::optional<QString> address;
    if (stream.status == 200) {
        const Json answer = decodeSiteJson(stream.body, "the stream answer");
        if (answer.is_object()) {
            const auto it = answer.find("url");
            if (it != answer.end() && it->is_string()) address = fromStd(it->get<std::string>());
        }
    }
    if (!address) throw AppError(S::errExtractionFailed());

    VideoFormat format;
    format.formatId = QStringLiteral("sc_audio");
    format.ext = hls ? QStringLiteral("ts") : QStringLiteral("mp3");
    format.acodec = QStringLiteral("mp3");
    format.url = *address;

    // The id made from the link stands unless the record has a whole-number id.
    QString id = fallbackId(url);
    if (const auto it = track.find("id"); it != track.end() && it->is_number_integer())
        id = QString::number(*json::optInt(track, "id"));
    std::optional<QString> thumbnail = json::optString(track, "artwork_url");
    // Asks for a bigger picture by changing the size part of the name: "x-large.jpg" becomes
    // "x-t500x500.jpg".
    if (thumbnail) thumbnail->replace(QLatin1String("-large"), QLatin1String("-t500x500"));
    std::optional<QString> uploader;
    if (const Json *user = json::optObject(track, "user")) uploader = json::optString(*user, "username");
    // Whole division drops the rest, so 215999 becomes 215; a missing duration counts as 0.
    const qint64 duration = wholeNumber(track, "duration").value_or(0) / 1000;
    co_return VideoInfo::forSocialMedia({format}, id, QStringLiteral("soundcloud"),
                                        cleanTitle(json::optString(track, "title")).value_or(QStringLiteral("SoundCloud Track")),
                                        duration, thumbnail, uploader);
}

} // namespace zorbel::social
