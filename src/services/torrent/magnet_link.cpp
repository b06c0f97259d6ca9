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

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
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
    out.infoHashHex = hash->size() == 40 ? hash->toLower() : base32ToHex(*hash);
    out.name = (dn && !dn->isEmpty()) ? *dn : QStringLiteral("Magnet Torrent");
    return out;
}

QString base32ToHex(const QString &text) {
    if (text.size() != 32) return {};
    QByteArray bytes;
    quint64 buffer = 0;
    int bits = 0;
    for (QChar c : text) {
        const char16_t u = c.toUpper().unicode();
        int value;
        if (u >= u'A' && u <= u'Z') value = u - u'A';
        else if (u >= u'2' && u <= u'7') value = 26 + (u - u'2');
        else return {};
        buffer = (buffer << 5) | quint64(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.append(char((buffer >> bits) & 0xFF));
        }
    }
    return QString::fromLatin1(bytes.toHex());
}

std::optional<QByteArray> hexToBytes(const QString &text) {
    if (text.size() != 40) return std::nullopt;
    QByteArray out(20, '\0');
    for (int i = 0; i < 20; ++i) {
        const int hi = hexDigit(text.at(2 * i).unicode());
        const int lo = hexDigit(text.at(2 * i + 1).unicode());
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = char(hi * 16 + lo);
    }
    return out;
}

} // namespace zorbel
