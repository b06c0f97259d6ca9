#pragma once

// A torrent's info hash (BEP 3): the SHA-1 of its info dictionary, 20 bytes. The bytes go on the
// wire (handshakes, tracker announces, DHT queries); the 40 lower-case hex digits are the torrent's
// id (its entry, its resume file's name, magnet links).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace zorbel {

class InfoHash {
public:
    static constexpr qsizetype kSize = 20;

    InfoHash() = default;
    // From its 20 bytes; any other length gives the null hash. Implicit, so that the bytes of a
    // handshake or a test's constant stand for the hash they hold.
    InfoHash(QByteArray bytes);
    // The SHA-1 of an info dictionary's bytes.
    static InfoHash ofInfo(QByteArrayView infoDictionary);
    // From 40 hex digits (any case); nothing for any other text.
    static std::optional<InfoHash> fromHex(QStringView text);
    // From 32 base32 characters (RFC 4648 alphabet, any case, no padding); nothing for any other text.
    static std::optional<InfoHash> fromBase32(QStringView text);

    bool isNull() const { return _bytes.isEmpty(); }
    // 20 bytes, or none for the null hash.
    const QByteArray &bytes() const { return _bytes; }
    // 40 lower-case hex digits, or "" for the null hash.
    QString hex() const;

    bool operator==(const InfoHash &other) const = default;

private:
    QByteArray _bytes;
};

} // namespace zorbel
