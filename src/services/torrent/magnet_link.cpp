#include "services/torrent/magnet_link.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace zorbel {

namespace {

// A query key or value as a form decoder reads it: "+" is a blank, then percent-decoding once.
QString decodeQueryPart(QString raw) {
    raw.replace(u'+', u' ');
    return QUrl::fromPercentEncoding(raw.toUtf8());
}

} // namespace

MagnetLink MagnetLink::parse(const QString &link) {
    const QUrl uri(link, QUrl::StrictMode);
    if (!uri.isValid()) throw UriFormatError(uri.errorString());
    if (uri.scheme().compare(QLatin1String("magnet"), Qt::CaseInsensitive) != 0) throw TorrentError(QStringLiteral("Not a magnet link"));

    // The "urn" and its namespace are case-insensitive (RFC 8141); the hash itself is not: base32
    // is upper case.
    static const QRegularExpression btih(QStringLiteral("(?i:urn:btih:)([a-fA-F0-9]{40}|[A-Z2-7]{32})"));
    std::optional<QString> hash;
    std::optional<QString> dn;
    MagnetLink out;
    const auto items = QUrlQuery(uri.query(QUrl::FullyEncoded)).queryItems(QUrl::FullyEncoded);
    for (const auto &[rawKey, rawValue] : items) {
        const QString key = decodeQueryPart(rawKey);
        const QString value = decodeQueryPart(rawValue);
        if (key == QLatin1String("xt")) {
            // A hybrid link carries a version 2 hash ("urn:btmh:") beside the version 1 one, in
            // either order: the first BitTorrent v1 hash is the torrent's.
            if (hash) continue;
            const QRegularExpressionMatch match = btih.match(value);
            if (match.hasMatch()) hash = match.captured(1);
        } else if (key == QLatin1String("dn")) {
            // A repeated "dn": the last one counts.
            dn = value;
        } else if (key == QLatin1String("tr")) {
            out.trackers.append(value);
        }
    }

    if (!hash) throw TorrentError(QStringLiteral("Invalid magnet link: missing info hash"));
    out.infoHash = *(hash->size() == 40 ? InfoHash::fromHex(*hash) : InfoHash::fromBase32(*hash));
    out.name = (dn && !dn->isEmpty()) ? *dn : QStringLiteral("Magnet Torrent");
    return out;
}

QString base32ToHex(const QString &text) {
    const auto hash = InfoHash::fromBase32(text);
    return hash ? hash->hex() : QString();
}

} // namespace zorbel
