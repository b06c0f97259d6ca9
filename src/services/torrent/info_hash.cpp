/*
 * Makes info hashes from raw bytes, a dictionary's SHA-1, or hex or base32 text, all through the
 * constructor that checks the length.
 */
#include "services/torrent/info_hash.h"

#include "services/torrent/sha1.h"

namespace zorbel {

namespace {

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return 10 + (c - u'a');
    if (c >= u'A' && c <= u'F') return 10 + (c - u'A');
    return -1;
}

} // namespace

InfoHash::InfoHash(QByteArray bytes) {
    if (bytes.size() == kSize) _bytes = std::move(bytes);
}

InfoHash InfoHash::ofInfo(QByteArrayView infoDictionary) { return InfoHash(sha1(infoDictionary)); }

std::optional<InfoHash> InfoHash::fromHex(QStringView text) {
    if (text.size() != 2 * kSize) return std::nullopt;
    QByteArray out(kSize, '\0');
    for (qsizetype i = 0; i < kSize; ++i) {
        const int hi = hexDigit(text[2 * i].unicode());
        const int lo = hexDigit(text[2 * i + 1].unicode());
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "af" gives 10 * 16 + 15 = 175.
        out[i] = char(hi * 16 + lo);
    }
    return InfoHash(std::move(out));
}

std::optional<InfoHash> InfoHash::fromBase32(QStringView text) {
    if (text.size() != 32) return std::nullopt;
    QByteArray bytes;
    quint64 buffer = 0;
    int bits = 0;
    for (QChar c : text) {
        const char16_t u = c.toUpper().unicode();
        int value;
        if (u >= u'A' && u <= u'Z') value = u - u'A';
        else if (u >= u'2' && u <= u'7') value = 26 + (u - u'2');
        else return std::nullopt;
        // Bits already taken are not cleared: they move up and out of the unsigned 64 bits, and
        // the mask below keeps them out of later bytes.
        buffer = (buffer << 5) | quint64(value);
        bits += 5;
        // Two characters bring 10 bits, so one byte goes out and 2 bits stay; all 32 bring 160,
        // exactly 20 bytes.
        if (bits >= 8) {
            bits -= 8;
            bytes.append(char((buffer >> bits) & 0xFF));
        }
    }
    return InfoHash(std::move(bytes));
}

QString InfoHash::hex() const { return QString::fromLatin1(_bytes.toHex()); }

} // namespace zorbel
