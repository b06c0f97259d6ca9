#include "services/torrent_service.h"

#include <QDebug>

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "l10n/strings.h"

namespace zorbel {

namespace {

// A query value as a form decoder reads it: "+" is a blank, then percent-decoding.
QString decodeQueryValue(QString raw) {
    raw.replace(u'+', u' ');
    return QUrl::fromPercentEncoding(raw.toUtf8());
}

} // namespace

namespace {
TorrentService *replacement = nullptr;
}

TorrentService &TorrentService::instance() {
    static TorrentService service;
    return replacement ? *replacement : service;
}

void TorrentService::setInstance(TorrentService *service) { replacement = service; }

QString TorrentService::base32ToHex(const QString &text) {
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

QCoro::Task<TorrentInfo> TorrentService::parseMagnetLink(QString link, QString outputDir) {
    const QUrl uri(link, QUrl::StrictMode);
    if (!uri.isValid()) throw UriFormatError(uri.errorString());
    if (uri.scheme().compare(QLatin1String("magnet"), Qt::CaseInsensitive) != 0) throw TorrentError(QStringLiteral("Not a magnet link"));

    static const QRegularExpression hexHash(QStringLiteral("^[0-9a-fA-F]{40}\\z"));
    QString id;
    std::optional<QString> name;
    QStringList trackers;
    const auto items = QUrlQuery(uri.query(QUrl::FullyEncoded)).queryItems(QUrl::FullyEncoded);
    for (const auto &[key, rawValue] : items) {
        const QString value = decodeQueryValue(rawValue);
        if (key == QLatin1String("xt")) {
            if (!id.isEmpty() || !value.startsWith(QLatin1String("urn:btih:"), Qt::CaseInsensitive)) continue;
            const QString hash = value.mid(9);
            if (hexHash.match(hash).hasMatch()) id = hash.toLower();
            else id = base32ToHex(hash);
        } else if (key == QLatin1String("dn")) {
            if (!name) name = value;
        } else if (key == QLatin1String("tr")) {
            trackers << value;
        }
    }
    if (id.isEmpty()) throw TorrentError(QStringLiteral("Invalid magnet link: missing info hash"));

    TorrentInfo info({.id = id,
                      .name = (name && !name->isEmpty()) ? *name : QStringLiteral("Magnet Torrent"),
                      .totalSize = 0,
                      .files = {},
                      .trackers = trackers,
                      .status = TorrentStatus::queued,
                      .outputDir = outputDir});
    info.magnetUri = link;
    co_return info;
}

QCoro::Task<TorrentInfo> TorrentService::parseTorrentFile(QString path, QString outputDir) {
    Q_UNUSED(outputDir);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FilesystemError(file.errorString() + QStringLiteral(": ") + path);
    // The metainfo reader arrives with the BitTorrent engine.
    throw AppError(S::torrentMetadataFailed());
    co_return TorrentInfo{};
}

void TorrentService::startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate) {
    Q_UNUSED(onUpdate);
    if (!info) return;
    // No engine in this build: the torrent stays as it is (queued or paused) so that a build with
    // the engine runs it, instead of being failed and stored as failed.
    qDebug().noquote() << QStringLiteral("Torrent %1: no BitTorrent engine in this build; left as %2")
                              .arg(info->id, toString(info->status));
}

void TorrentService::pauseTorrent(const QString &id) {
    auto it = _sessions.find(id);
    if (it == _sessions.end()) return;
    it->info->status = TorrentStatus::paused;
    it->info->speed.clear();
    if (it->onUpdate) it->onUpdate(*it->info);
}

void TorrentService::removeTorrent(const QString &id) { _sessions.remove(id); }

void TorrentService::dispose() { _sessions.clear(); }

} // namespace zorbel
