/*
 * Turns magnet links and .torrent files into a TorrentInfo and compares the fields, then checks
 * start, pause and remove where no engine is present. Parsing is asynchronous; runSync drives it
 * to its end and lets a failure come out as an exception, so the tests read from top to bottom.
 * The magnet tests share one info hash held in hex and in base32, and both spellings must end as
 * the lower-case hex id. A failure is told apart by its type as well as by its text.
 */
#include "services/torrent_service.h"

#include "l10n/strings.h"
#include "services/torrent/bencode.h"

#include <QFile>
#include <QTemporaryDir>

#include "support/event_loop.h"

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

// Ids are compared with this text exactly, so it stays in lower case; upper-case and base32 input
// then shows that the parser normalises.
const QString kHex = QStringLiteral("c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
// The same 20 bytes in base32 (RFC 4648).
const QString kBase32 = QStringLiteral("YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK");

} // namespace

// 32 characters of 5 bits hold 160 bits, as 40 hex digits of 4 bits do. A string of 31 characters
// or one with a foreign character gives an empty result, not an exception.
TEST(TorrentService, Base32TurnsIntoHex) {
    EXPECT_EQ(TorrentService::base32ToHex(kBase32), kHex);
    EXPECT_EQ(TorrentService::base32ToHex(kBase32.toLower()), kHex);
    // A counts as zero in base32, and the leading zeros have to stay: the result is 40 digits, not
    // one.
    EXPECT_EQ(TorrentService::base32ToHex(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")), QString(40, u'0'));
    EXPECT_EQ(TorrentService::base32ToHex(kBase32.left(31)), QString());
    EXPECT_EQ(TorrentService::base32ToHex(QStringLiteral("1") + kBase32.mid(1)), QString()) << "1 is outside the alphabet";
}

TEST(TorrentService, ParseMagnetLinkTable) {
    struct Case {
        QString link;
        QString id;
        QString name;
        QStringList trackers;
    };
    // The first row mixes + and %20, and both become a space. A missing or empty dn gives the
    // default name, and a foreign xt before the btih one is passed over.
    const Case cases[] = {
        {QStringLiteral("magnet:?xt=urn:btih:") + kHex.toUpper() + QStringLiteral("&dn=Ubuntu+24.04%20Desktop&tr=udp%3A%2F%2Ftracker.example%3A80&tr=http://t2.example/announce"),
         kHex, QStringLiteral("Ubuntu 24.04 Desktop"),
         {QStringLiteral("udp://tracker.example:80"), QStringLiteral("http://t2.example/announce")}},
        {QStringLiteral("magnet:?xt=urn:btih:") + kBase32, kHex, QStringLiteral("Magnet Torrent"), {}},
        {QStringLiteral("magnet:?dn=&xt=urn:btih:") + kHex, kHex, QStringLiteral("Magnet Torrent"), {}},
        {QStringLiteral("magnet:?xt=urn:sha1:XYZ&xt=urn:btih:") + kHex + QStringLiteral("&dn=%D9%85%D9%84%D9%81"), kHex,
         QStringLiteral("ملف"), {}},
        {QStringLiteral("MAGNET:?xt=URN:BTIH:") + kHex, kHex, QStringLiteral("Magnet Torrent"), {}},
    };
    for (const Case &c : cases) {
        const TorrentInfo t = runSync(TorrentService::instance().parseMagnetLink(c.link, QStringLiteral("/out")));
        EXPECT_EQ(t.id, c.id) << c.link.toStdString();
        EXPECT_EQ(t.name, c.name) << c.link.toStdString();
        EXPECT_EQ(t.trackers, c.trackers) << c.link.toStdString();
        EXPECT_EQ(t.status, TorrentStatus::queued);
        EXPECT_TRUE(t.files.isEmpty());
        EXPECT_EQ(t.totalSize, 0);
        // The link is kept as given, upper-case hash included, and is not rebuilt from the parsed
        // parts.
        EXPECT_EQ(t.magnetUri, c.link);
        EXPECT_EQ(t.outputDir, QStringLiteral("/out"));
    }
}

TEST(TorrentService, ParseMagnetLinkErrors) {
    struct Case {
        QString link;
        QString message; // empty: the URI parser's error
        bool torrentError;
    };
    // The first link has a good hash, so the scheme alone fails it. The last one breaks while the
    // URI is read, before its scheme can be judged, hence the other exception type.
    const Case cases[] = {
        {QStringLiteral("https://example.com/?xt=urn:btih:") + kHex, QStringLiteral("Not a magnet link"), true},
        {QStringLiteral("magnet:?dn=x"), QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:btih:1234"), QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:btih:") + kHex.left(39) + QStringLiteral("g"),
         QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:ed2k:") + kHex, QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("http://[::1"), QString(), false},
    };
    for (const Case &c : cases) {
        try {
            runSync(TorrentService::instance().parseMagnetLink(c.link, QString()));
            ADD_FAILURE() << "no failure for " << c.link.toStdString();
        } catch (const TorrentError &e) {
            EXPECT_TRUE(c.torrentError) << c.link.toStdString();
            EXPECT_EQ(e.message(), c.message);
        } catch (const UriFormatError &e) {
            EXPECT_FALSE(c.torrentError) << c.link.toStdString();
            EXPECT_FALSE(e.message().isEmpty());
        }
    }
}

TEST(TorrentService, StartWithoutAnEngineLeavesTheTorrentAsItIs) {
    auto info = std::make_shared<TorrentInfo>(
        runSync(TorrentService::instance().parseMagnetLink(QStringLiteral("magnet:?xt=urn:btih:") + kHex, QString())));
    for (const TorrentStatus status : {TorrentStatus::queued, TorrentStatus::paused}) {
        info->status = status;
        int calls = 0;
        // The callback reports a change to be stored, so with no engine it must not run.
        TorrentService::instance().startTorrent(info, [&calls](TorrentInfo &) { ++calls; });
        EXPECT_EQ(calls, 0) << "nothing changed, nothing to store";
        EXPECT_EQ(info->status, status) << "a build with the engine runs it later";
        EXPECT_FALSE(info->errorMessage);
    }
    // Pause and remove of an id without a session do nothing.
    TorrentService::instance().pauseTorrent(info->id);
    TorrentService::instance().removeTorrent(info->id);
    EXPECT_EQ(info->status, TorrentStatus::paused);
    EXPECT_EQ(TorrentService::resumeFileName(kHex), QStringLiteral(".") + kHex + QStringLiteral(".resume"));
}

TEST(TorrentService, ParseTorrentFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("album.torrent"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Bencode puts the byte length before each string, as in 5:album, so editing a text means
    // editing its number too. The 100 and 50 bytes fit in one piece of 16384, hence a single
    // 20-byte hash in pieces.
    file.write("d8:announce14:http://t/a/ann4:infod5:filesld6:lengthi100e4:pathl3:cd17:01.flaceed6:lengthi50e4:pathl7:02.flaceee"
               "4:name5:album12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
    file.close();

    const TorrentInfo t = runSync(TorrentService::instance().parseTorrentFile(path, QStringLiteral("/out")));
    EXPECT_EQ(t.id.size(), 40);
    EXPECT_EQ(t.name, QStringLiteral("album"));
    EXPECT_EQ(t.totalSize, 150);
    ASSERT_EQ(t.files.size(), 2);
    // The torrent's name becomes the top folder: album, then cd1, then 01.flac.
    EXPECT_EQ(t.files[0].path, QStringLiteral("album/cd1/01.flac"));
    EXPECT_EQ(t.files[0].size, 100);
    EXPECT_TRUE(t.files[0].selected);
    EXPECT_EQ(t.files[1].path, QStringLiteral("album/02.flac"));
    EXPECT_EQ(t.trackers, QStringList{QStringLiteral("http://t/a/ann")});
    EXPECT_EQ(t.torrentFilePath, path);
    EXPECT_EQ(t.outputDir, QStringLiteral("/out"));
    EXPECT_EQ(t.status, TorrentStatus::queued);

    // Read and parse failures reach the caller with their texts.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Valid bencode whose info dictionary has neither files nor length, so the content fails and
    // not the syntax.
    file.write("d4:infod4:name1:xee");
    file.close();
    try {
        runSync(TorrentService::instance().parseTorrentFile(path, QString()));
        ADD_FAILURE() << "no failure";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("torrent: no files"));
    }
    EXPECT_THROW(runSync(TorrentService::instance().parseTorrentFile(dir.filePath(QStringLiteral("gone.torrent")), QString())),
                 FilesystemError);
}
