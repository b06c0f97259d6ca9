/*
 * Checks how MagnetLink::parse turns a link into an info hash, a name and a list of trackers, and
 * which error it throws when it cannot. The tests are tables of links with the expected result,
 * built from one hash written in hex and in base32. The last test covers the conversions below the
 * parser, base32ToHex and InfoHash, on their own.
 */
#include "services/torrent/magnet_link.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

const QString kHex = QStringLiteral("c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
// The same 20 bytes in base32 (RFC 4648).
const QString kBase32 = QStringLiteral("YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK");
// A version 2 hash. It may stand beside a version 1 hash but cannot replace it: a link with
// nothing else fails as missing its info hash.
const QString kV2 = QStringLiteral("urn:btmh:1220caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e");

} // namespace

// Whatever the form or case in the link, the hash comes out as lower-case hex. A missing or empty
// "dn" gives the name "Magnet Torrent". In a value "+" is a space and "%2B" a plus, so a+b%2Bc
// reads as "a b+c".
TEST(MagnetLink, Parse) {
    struct Case {
        QString link;
        QString id;
        QString name;
        QStringList trackers;
    };
    const Case cases[] = {
        {"magnet:?xt=urn:btih:" + kHex.toUpper(), kHex, "Magnet Torrent", {}},
        {"magnet:?xt=urn:btih:" + kBase32, kHex, "Magnet Torrent", {}},
        {"magnet:?dn=My%20File&xt=urn:btih:" + kHex, kHex, "My File", {}},
        {"magnet:?xt=urn:btih:" + kHex + "&dn=a+b%2Bc", kHex, "a b+c", {}},
        {"magnet:?xt=urn:btih:" + kHex + "&dn=", kHex, "Magnet Torrent", {}},
        // The first "xt" with a version 1 hash counts, and the last "dn".
        {"magnet:?xt=urn:btih:" + kHex + "&xt=urn:btih:" + QString(40, u'0') + "&dn=one&dn=two", kHex, "two", {}},
        // Hybrid links (version 1 and 2 hashes), in either order, as current clients write them.
        {"magnet:?xt=" + kV2 + "&xt=urn:btih:" + kHex, kHex, "Magnet Torrent", {}},
        {"magnet:?xt=urn:btih:" + kHex + "&xt=" + kV2 + "&dn=hybrid", kHex, "hybrid", {}},
        {"magnet:?xt=urn:btmh:zzz&xt=" + kV2 + "&xt=urn:btih:" + kBase32, kHex, "Magnet Torrent", {}},
        // Percent-encoded keys are keys too.
        {"magnet:?%78t=urn:btih:" + kHex + "&%74r=udp%3A%2F%2Ft", kHex, "Magnet Torrent", {"udp://t"}},
        // Every "tr" in the order of the link, duplicates and empty values included.
        {"magnet:?tr=http%3A%2F%2Fb%2Fannounce&xt=urn:btih:" + kHex + "&tr=udp://a:80&tr=&tr=http%3A%2F%2Fb%2Fannounce",
         kHex, "Magnet Torrent", {"http://b/announce", "udp://a:80", "", "http://b/announce"}},
    };
    for (const Case &c : cases) {
        const MagnetLink m = MagnetLink::parse(c.link);
        EXPECT_EQ(m.infoHash.hex(), c.id) << c.link.toStdString();
        EXPECT_EQ(m.name, c.name) << c.link.toStdString();
        EXPECT_EQ(m.trackers, c.trackers) << c.link.toStdString();
    }
}

// A hash of the wrong length, with a wrong digit or in lower-case base32 is reported just like an
// absent one.
TEST(MagnetLink, Failures) {
    const QString missing = QStringLiteral("Invalid magnet link: missing info hash");
    const std::pair<QString, QString> cases[] = {
        {"https://x", "Not a magnet link"},
        {"mailto:someone@example.com", "Not a magnet link"},
        {"magnet:?dn=x", missing},
        {"magnet:?xt=" + kV2, missing},
        {"magnet:?xt=" + kV2 + "&xt=" + kV2, missing},
        // base32 is upper case only.
        {"magnet:?xt=urn:btih:" + kBase32.toLower(), missing},
        {"magnet:?xt=urn:btih:" + kHex.left(39), missing},
        {"magnet:?xt=urn:btih:" + kHex.left(39) + "g", missing},
    };
    for (const auto &[link, message] : cases) {
        try {
            MagnetLink::parse(link);
            // Does not end the test, so the remaining links are still checked.
            ADD_FAILURE() << "no failure for " << link.toStdString();
        } catch (const TorrentError &e) {
            EXPECT_EQ(e.message(), message) << link.toStdString();
        }
    }
    // Text that is no valid URI throws another type than the cases above. Its scheme is not magnet
    // either, so the syntax is judged before the scheme, and a caller must expect both types.
    EXPECT_THROW(MagnetLink::parse(QStringLiteral("http://[::1")), UriFormatError);
}

TEST(MagnetLink, HashTexts) {
    EXPECT_EQ(base32ToHex(kBase32), kHex);
    // Each base32 character carries 5 bits, so 32 of them make 160 bits, or 40 hex digits. "A" is
    // 0 and "7" is 31, all bits set, which gives the two extremes.
    EXPECT_EQ(base32ToHex(QString(32, u'A')), QString(40, u'0'));
    EXPECT_EQ(base32ToHex(QString(32, u'7')), QString(40, u'f'));
    // 33 characters are one too many, and the result is an empty string, not a shortened hash.
    EXPECT_EQ(base32ToHex(kBase32 + "A"), QString());

    const std::optional<InfoHash> hash = InfoHash::fromHex(kHex);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->bytes().size(), 20);
    EXPECT_EQ(hash->hex(), kHex);
    EXPECT_EQ(InfoHash::fromHex(kHex.toUpper()), hash);
    EXPECT_EQ(InfoHash::fromBase32(kBase32), hash);
    // 38 digits are whole bytes, but only 19 of them; the next line has 21. An even number of
    // digits is not enough.
    EXPECT_FALSE(InfoHash::fromHex(kHex.left(38)));
    EXPECT_FALSE(InfoHash::fromHex(kHex + "00"));
    EXPECT_FALSE(InfoHash::fromHex(kHex.left(39) + "x"));
    EXPECT_FALSE(InfoHash::fromHex(kBase32));
    // Only 20 bytes make a hash.
    EXPECT_TRUE(InfoHash(QByteArray(19, 'a')).isNull());
    EXPECT_EQ(InfoHash(QByteArray(20, 'a')).bytes(), QByteArray(20, 'a'));
}
