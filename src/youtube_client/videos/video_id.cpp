#include "youtube_client/videos/video_id.h"

#include <QRegularExpression>

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

namespace {

// The link patterns, after the configurable host fragment. "\z" is the end of the text.
const char *const kWatchTail = R"(.+?/watch.*?v=(.*?)(?:&|/|\z))";
const char *const kShortTail = R"(/(.*?)(?:\?|&|/|\z))";
const char *const kEmbedTail = R"(.+?/embed/(.*?)(?:\?|&|/|\z))";
const char *const kShortsTail = R"(.+/shorts/([A-Za-z0-9\-_]+\z))";
const char *const kLiveTail = R"(.+?/live/(.*?)(?:\?|&|/|\z))";

// Compiled once per host fragment value, so a changed setting takes effect.
struct Patterns {
    QString mainHost, shortHost;
    QRegularExpression watch, shortLink, embed, shorts, live;
};

const Patterns &patterns() {
    static Patterns p;
    const QString mainHost = YoutubeClientSettings::mainHostPattern();
    const QString shortHost = YoutubeClientSettings::shortHostPattern();
    if (!p.watch.pattern().isEmpty() && p.mainHost == mainHost && p.shortHost == shortHost) return p;
    p.mainHost = mainHost;
    p.shortHost = shortHost;
    p.watch = QRegularExpression(mainHost + QString::fromLatin1(kWatchTail));
    p.shortLink = QRegularExpression(shortHost + QString::fromLatin1(kShortTail));
    p.embed = QRegularExpression(mainHost + QString::fromLatin1(kEmbedTail));
    p.shorts = QRegularExpression(mainHost + QString::fromLatin1(kShortsTail));
    p.live = QRegularExpression(mainHost + QString::fromLatin1(kLiveTail));
    return p;
}

} // namespace

VideoId::VideoId(const QString &idOrUrl) {
    auto id = parseVideoId(idOrUrl);
    if (!id) throw ArgumentError(QStringLiteral("idOrUrl"), idOrUrl, QStringLiteral("Invalid YouTube video ID or URL"));
    _value = *id;
}

bool VideoId::validateVideoId(const std::optional<QString> &id) {
    if (isNullOrWhiteSpace(id) || id->size() != 11) return false;
    static const QRegularExpression invalid(QStringLiteral("[^0-9a-zA-Z_\\-]"));
    return !invalid.match(*id).hasMatch();
}

std::optional<QString> VideoId::parseVideoId(const std::optional<QString> &idOrUrl) {
    if (isNullOrWhiteSpace(idOrUrl)) return std::nullopt;
    if (validateVideoId(idOrUrl)) return idOrUrl;
    const Patterns &p = patterns();
    for (const QRegularExpression *re : {&p.watch, &p.shortLink, &p.embed, &p.shorts, &p.live}) {
        const QRegularExpressionMatch m = re->match(*idOrUrl);
        if (!m.hasMatch()) continue;
        const QString candidate = m.captured(1);
        if (!isNullOrWhiteSpace(candidate) && validateVideoId(candidate)) return candidate;
    }
    return std::nullopt;
}

Json VideoId::toJson() const { return Json{{"value", _value.toStdString()}}; }

size_t qHash(const VideoId &id, size_t seed) noexcept { return qHashMulti(seed, QLatin1String("VideoId"), id.value()); }

} // namespace zorbel
