/*
 * Turns a bare channel id or a channel link into a checked id. The constructor goes through
 * parseChannelId, and validateChannelId decides on both forms, so a constructed object starts with
 * text that passed it.
 */
#include "youtube_client/channels/channel_id.h"

#include <QRegularExpression>

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

ChannelId::ChannelId(const QString &value) {
    auto id = parseChannelId(value);
    if (!id) throw ArgumentError(QStringLiteral("value"), value, QStringLiteral("Invalid channel id"));
    _value = *id;
}

bool ChannelId::validateChannelId(const std::optional<QString> &id) {
    if (isNullOrWhiteSpace(id)) return false;
    if (!id->startsWith(QLatin1String("UC")) || id->size() != 24) return false;
    static const QRegularExpression invalid(QStringLiteral("[^0-9a-zA-Z_\\-]"));
    return !invalid.match(*id).hasMatch();
}

std::optional<QString> ChannelId::parseChannelId(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    if (validateChannelId(text)) return text;
    // The compiled link pattern is kept between calls and rebuilt only when the host pattern
    // differs from the one it was built for.
    static QString compiledFor;
    static QRegularExpression link;
    const QString host = YoutubeClientSettings::mainHostPattern();
    if (compiledFor != host || link.pattern().isEmpty()) {
        // The lazy group stops at the first "?", "&", "/" or the end of the text, so
        // "/channel/<id>/videos" yields the id alone.
        link = QRegularExpression(host + QStringLiteral(R"(.+?/channel/(.*?)(?:\?|&|/|\z))"));
        compiledFor = host;
    }
    const QRegularExpressionMatch m = link.match(text);
    if (m.hasMatch()) {
        const QString candidate = m.captured(1);
        if (!isNullOrWhiteSpace(candidate) && validateChannelId(candidate)) return candidate;
    }
    return std::nullopt;
}

Json ChannelId::toJson() const { return Json{{"value", _value.toStdString()}}; }

// Mixes the type name with the same value that equality compares.
size_t qHash(const ChannelId &id, size_t seed) noexcept { return qHashMulti(seed, QLatin1String("ChannelId"), id.value()); }

} // namespace zorbel
