/*
 * Checks how torrent metadata is read from bencoded bytes: file paths and stream offsets, piece
 * layout, info hash, trackers, the private flag, and the message each malformed input ends with.
 * The helpers build an info dictionary in memory, metainfo() wraps and encodes it, and
 * TorrentMeta::parse() reads the bytes back. Hand-written byte strings take the builders' place
 * where key order or a repeated key matters. The tests share no state, and apart from the size-cap
 * test, which uses a temporary folder, they work in memory. Most larger tests are tables of cases
 * run through one loop, so a new case is usually a new row.
 */
#include "services/torrent/torrent_meta.h"

#include "services/torrent/bencode.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace zorbel;

namespace {

// Builds one entry of a "files" list. The path goes in as separate elements, not as one joined
// string, so a test can put a slash, a ".." or an empty string inside a single element.
BValue file(qint64 length, QList<QByteArray> path) {
    BValue::List elements;
    for (const QByteArray &e : path) elements.emplace_back(e);
    BValue f;
    f.set("length", length);
    f.set("path", BValue(std::move(elements)));
    return f;
}

// An info dictionary with one hash per piece the total needs.
BValue multiInfo(const QByteArray &name, std::vector<BValue> files, qint64 pieceLength = 262144) {
    // The total is summed from the entries, so "pieces" fits the files without the caller
    // counting. Pad files must be in the list too, because they take up room in the stream.
    qint64 total = 0;
    for (const BValue &f : files) total += f.find("length")->integer();
    BValue info;
    info.set("name", name);
    info.set("piece length", pieceLength);
    // Rounds up to whole pieces at 20 bytes a hash: 150 bytes in pieces of 262144 give one hash,
    // and a total of 0 gives an empty string. The hashes are filler, since parsing compares their
    // number with the layout and has no content to check them against.
    info.set("pieces", QByteArray(int(20 * ((total + pieceLength - 1) / pieceLength)), 'h'));
    info.set("files", BValue(BValue::List(files.begin(), files.end())));
    return info;
}

// A pad file (BEP 47) as libtorrent writes them: attr "p", under ".pad".
BValue padFile(qint64 length, const QByteArray &name) {
    // The attr is what marks the entry; the ".pad" folder is just the customary place.
    BValue f = file(length, {".pad", name});
    f.set("attr", "p");
    return f;
}

// Adds the outer dictionary with one fixed tracker, which SingleFile expects back. Tests that need
// other trackers or an exact byte order write the outer dictionary by hand.
QByteArray metainfo(const BValue &info) {
    BValue root;
    root.set("announce", "http://127.0.0.1:6969/announce");
    root.set("info", info);
    return Bencode::encode(root);
}

// Keeps the order of the torrent's own list, so a comparison also checks that parsing does not
// reorder files.
QStringList pathsOf(const TorrentMeta &meta) {
    QStringList out;
    for (const TorrentFileEntry &f : meta.files) out << f.path;
    return out;
}

// Turns the outcome into a string so that good and bad input fit in one table: the error's
// message, or "(parsed)" when nothing was thrown. An exception of another type is not caught here
// and fails the test that called.
QString failureOf(const QByteArray &bytes) {
    try {
        TorrentMeta::parse(bytes);
    } catch (const FormatError &e) {
        return e.message();
    }
    return QStringLiteral("(parsed)");
}

} // namespace

TEST(TorrentMeta, SingleFile) {
    BValue info;
    info.set("name", "a.iso");
    info.set("length", 1000);
    info.set("piece length", 262144);
    info.set("pieces", QByteArray(20, 'p'));
    const TorrentMeta meta = TorrentMeta::parse(metainfo(info));
    ASSERT_EQ(meta.files.size(), 1);
    EXPECT_EQ(meta.files[0].path, QStringLiteral("a.iso"));
    EXPECT_EQ(meta.files[0].length, 1000);
    EXPECT_EQ(meta.files[0].offset, 0);
    EXPECT_EQ(meta.totalLength, 1000);
    EXPECT_EQ(meta.name, QStringLiteral("a.iso"));
    EXPECT_EQ(meta.pieceCount(), 1);
    EXPECT_EQ(meta.pieceHash(0), QByteArray(20, 'p'));
    // The one piece is shorter than the nominal 262144 bytes: its size is cut to what the torrent
    // holds.
    EXPECT_EQ(meta.pieceSize(0), 1000);
    EXPECT_EQ(meta.trackers, QStringList{QStringLiteral("http://127.0.0.1:6969/announce")});
}

// BEP 27: only the integer 1 makes a torrent private.
TEST(TorrentMeta, PrivateFlag) {
    // An empty optional leaves the key out altogether, which is a different input from a 0. The
    // last row is the string "1", not the integer, and must not count.
    const std::vector<std::pair<std::optional<BValue>, bool>> cases = {
        {std::nullopt, false}, {BValue(1), true}, {BValue(0), false}, {BValue(2), false}, {BValue("1"), false}};
    for (const auto &[flag, isPrivate] : cases) {
        BValue info;
        info.set("name", "a.iso");
        // No "piece length" is set, so these rows rely on the default of 262144, under which 1000
        // bytes need the single hash given.
        info.set("length", 1000);
        info.set("pieces", QByteArray(20, 'p'));
        if (flag) info.set("private", *flag);
        EXPECT_EQ(TorrentMeta::parse(metainfo(info)).isPrivate, isPrivate) << Bencode::encode(info).toStdString();
        // The same dictionary goes through the second entry point, which takes a bare info
        // dictionary, so both ways in must agree on the flag.
        EXPECT_EQ(TorrentMeta::fromInfoDict(Bencode::encode(info), {}).isPrivate, isPrivate);
    }
}

TEST(TorrentMeta, MultiFileOffsets) {
    const TorrentMeta meta = TorrentMeta::parse(metainfo(multiInfo("album", {file(100, {"cd1", "01.flac"}), file(50, {"02.flac"})})));
    EXPECT_EQ(pathsOf(meta), (QStringList{QStringLiteral("album/cd1/01.flac"), QStringLiteral("album/02.flac")}));
    EXPECT_EQ(meta.files[0].offset, 0);
    // Offsets run through the torrent as one stream: the second file starts where the 100 bytes of
    // the first end.
    EXPECT_EQ(meta.files[1].offset, 100);
    EXPECT_EQ(meta.files[1].length, 50);
    EXPECT_EQ(meta.totalLength, 150);
}

TEST(TorrentMeta, SafePaths) {
    const QByteArray longStem(300, 'x');
    // 251 bytes of stem and 4 of ".mkv" make exactly the 255 a Linux file name may have.
    const QString cut = QString(QLatin1String(longStem.left(251))) + QStringLiteral(".mkv");
    struct Case {
        QByteArray name;
        std::vector<QList<QByteArray>> paths;
        QStringList expected;
    };
    // In the first row "..", "." and empty elements are dropped, while a slash, backslash or colon
    // becomes "_". So "a/b" and "a\b" both turn into "a_b" and the later one is numbered: names
    // are compared after cleaning, not before. In the row of long names the number has to fit
    // within the limit as well: 247 bytes of stem, 4 of " (2)" and 4 of ".mkv" are 255 again.
    const Case cases[] = {
        {"t", {{"..", "x"}, {"C:"}, {"a/b"}, {"a\\b"}, {".", "", "y"}}, {"t/x", "t/C_", "t/a_b", "t/a_b (2)", "t/y"}},
        {"..", {{"f"}}, {"torrent/f"}},
        {"", {{"f"}}, {"torrent/f"}},
        {"a/../b", {{"f"}}, {"a_.._b/f"}},
        {"C:\\", {{"f"}}, {"C__/f"}},
        // NUL and control characters.
        {QByteArray("n\0m", 3), {{QByteArray("a\0b", 3)}, {"c\x01\x1f\x7f" "d"}, {"tab\there"}}, {"n_m/a_b", "n_m/c___d", "n_m/tab_here"}},
        // Later duplicates get a number before the extension.
        {"t", {{"song.mp3"}, {"song.mp3"}, {"song.mp3"}, {".hidden"}, {".hidden"}, {"a.tar.gz"}, {"a.tar.gz"}},
         {"t/song.mp3", "t/song (2).mp3", "t/song (3).mp3", "t/.hidden", "t/.hidden (2)", "t/a.tar.gz", "t/a.tar (2).gz"}},
        // A file where a folder stands, and a folder where a file stands.
        {"t", {{"d", "x"}, {"d"}, {"f"}, {"f", "y"}, {"f", "z"}}, {"t/d/x", "t/d (2)", "t/f", "t/f (2)/y", "t/f (2)/z"}},
        // A file whose every element is dropped would take the torrent's folder's place.
        {"t", {{".."}, {}, {"a"}}, {"t/_", "t/_ (2)", "t/a"}},
        // A name Linux cannot hold is cut to 255 bytes, its extension kept.
        {"t", {{longStem + ".mkv"}, {longStem + ".mkv"}}, {"t/" + cut, "t/" + cut.left(247) + " (2).mkv"}},
        // A cut never leaves "..": a long "extension" is cut with the rest of the name.
        {"t", {{"..." + longStem}}, {"t/..." + QString(QLatin1String(longStem.left(252)))}},
    };
    for (const Case &c : cases) {
        std::vector<BValue> files;
        // One byte per file keeps the layout valid with a single hash, whatever the number of
        // paths in the row.
        for (const auto &p : c.paths) files.push_back(file(1, p));
        const TorrentMeta meta = TorrentMeta::parse(metainfo(multiInfo(c.name, files)));
        EXPECT_EQ(pathsOf(meta), c.expected) << c.name.toStdString();
        // The limit holds for one path element and counts bytes, so the last element is measured
        // in UTF-8 rather than in characters.
        for (const TorrentFileEntry &f : meta.files) EXPECT_LE(f.path.section(u'/', -1).toUtf8().size(), 255);
    }
    // A single-file torrent's one path is its safe name.
    BValue info;
    info.set("name", "../../etc/passwd");
    // A length of 0 needs no hashes, which is why this dictionary parses without a "pieces" key.
    info.set("length", 0);
    EXPECT_EQ(TorrentMeta::parse(metainfo(info)).files[0].path, QStringLiteral(".._.._etc_passwd"));
    // A UTF-8 name stays; other bytes read one byte per character.
    info.set("name", QByteArray("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(TorrentMeta::parse(metainfo(info)).name, QStringLiteral("été"));
    // 0xE9 opens a three-byte sequence in UTF-8 and "t" cannot continue it, so these bytes are not
    // UTF-8 and the fallback applies.
    info.set("name", QByteArray("\xE9t\xE9"));
    EXPECT_EQ(TorrentMeta::parse(metainfo(info)).name, QStringLiteral("été"));
}

TEST(TorrentMeta, InfoHashOverTheBytesAsTheyStand) {
    // Keys out of order: a re-encode would sort them and change the hash.
    const QByteArray raw = "d6:lengthi3e12:piece lengthi16384e4:name1:x6:pieces20:aaaaaaaaaaaaaaaaaaaae";
    // The info dictionary is spliced in unchanged. The first tier holds "http" again and an empty
    // string, the second "udp1" and the integer 7, and the last element is a bare string where a
    // tier should be. What remains is "http", "udp1" and "7", the integer read as text.
    const QByteArray file = "d4:info" + raw + "8:announce4:http13:announce-listll4:http0:el4:udp1i7ee1:xee";
    const TorrentMeta meta = TorrentMeta::parse(file);
    const QByteArray sha = QCryptographicHash::hash(raw, QCryptographicHash::Sha1);
    EXPECT_EQ(meta.infoHash, sha);
    EXPECT_EQ(meta.infoHash.hex(), QString::fromLatin1(sha.toHex()));
    // Guards the test itself: if decoding and encoding gave the same bytes back, the check above
    // could not tell a hash of the original bytes from a hash of a re-encoded copy.
    EXPECT_NE(meta.infoHash, QCryptographicHash::hash(Bencode::encode(Bencode::decode(raw)), QCryptographicHash::Sha1));
    // "announce" first, the repeat in "announce-list" dropped, an empty URL skipped, a non-list tier skipped.
    EXPECT_EQ(meta.trackers, (QStringList{QStringLiteral("http"), QStringLiteral("udp1"), QStringLiteral("7")}));

    // An info dictionary carries no announce keys, so the trackers come from the caller. The hash
    // must equal the one found through the whole file.
    const TorrentMeta fetched = TorrentMeta::fromInfoDict(raw, {QStringLiteral("udp://t")});
    EXPECT_EQ(fetched.infoHash, sha);
    EXPECT_EQ(fetched.trackers, QStringList{QStringLiteral("udp://t")});
}

TEST(TorrentMeta, PieceLayout) {
    // 25 bytes of "pieces" are one hash; the last 5 bytes are ignored.
    BValue info;
    info.set("name", "x");
    info.set("length", 5);
    // 25 / 20 rounds down to one hash, and one is what 5 bytes of content need.
    info.set("pieces", QByteArray(20, 'a') + QByteArray(5, 'b'));
    TorrentMeta meta = TorrentMeta::parse(metainfo(info));
    EXPECT_EQ(meta.pieceCount(), 1);
    EXPECT_EQ(meta.pieceLength, 262144) << "the default";

    // 10 pieces of 262144 bytes for 2,500,000 bytes: the last one holds 140,704.
    info.set("length", 2500000);
    info.set("pieces", QByteArray(200, 'a'));
    meta = TorrentMeta::parse(metainfo(info));
    EXPECT_EQ(meta.pieceCount(), 10);
    EXPECT_EQ(meta.pieceSize(0), 262144);
    EXPECT_EQ(meta.pieceSize(8), 262144);
    // Nine full pieces cover 2,359,296 bytes, which leaves 140,704 of the 2,500,000.
    EXPECT_EQ(meta.pieceSize(9), 140704);
    // An index one past the end answers with size 0 and an empty hash instead of failing.
    EXPECT_EQ(meta.pieceSize(10), 0);
    EXPECT_EQ(meta.pieceHash(10).size(), 0);

    // The largest piece length, and a torrent of empty files (no pieces at all).
    info.set("piece length", 128LL * 1024 * 1024);
    info.set("pieces", QByteArray(20, 'a'));
    EXPECT_EQ(TorrentMeta::parse(metainfo(info)).pieceCount(), 1);
    meta = TorrentMeta::parse(metainfo(multiInfo("e", {file(0, {"a"}), file(0, {"b"})})));
    EXPECT_EQ(meta.pieceCount(), 0);
    EXPECT_EQ(meta.totalLength, 0);
}

TEST(TorrentMeta, Failures) {
    // Starts from a valid torrent and lets each row spoil it: 40000 bytes in pieces of 16384 need
    // three hashes, hence the 60 bytes. The row that changes nothing must parse, or the failures
    // in the other rows would prove little.
    const auto single = [](std::function<void(BValue &)> change) {
        BValue info;
        info.set("name", "x");
        info.set("length", 40000);
        info.set("piece length", 16384);
        info.set("pieces", QByteArray(60, 'a'));
        change(info);
        return metainfo(info);
    };
    // Lengths whose sum passes 2^63 - 1.
    const qint64 big = qint64(1) << 62;
    BValue overflowing;
    overflowing.set("name", "m");
    overflowing.set("piece length", 16384);
    overflowing.set("pieces", QByteArray());
    // The first two lengths add up to exactly 2^63 - 1, which a qint64 still holds, so the sum
    // overflows at the third file and not before.
    overflowing.set("files", BValue(BValue::List{file(big, {"a"}), file(big - 1, {"b"}), file(big, {"c"})}));
    struct Case {
        QByteArray bytes;
        QString message;
    };
    // 40 and 80 bytes of "pieces" are one hash too few and one too many. The files of -5 and 5
    // bytes sum to 0 and get a matching empty "pieces", so the negative length itself has to be
    // caught, not the total.
    const Case cases[] = {
        {"", "bencode: unexpected end"},
        {"li1ee", "torrent: root is not a dict"},
        {"d8:announce1:xe", "torrent: missing info dict"},
        {"d4:infoli1eee", "torrent: missing info dict"},
        {"d4:infod6:lengthi1e4:name1:x6:pieces20:", "bencode: string overrun"},
        {single([](BValue &) {}), "(parsed)"},
        {single([](BValue &i) { i.set("piece length", 0); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("piece length", -16384); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("piece length", 128LL * 1024 * 1024 + 1); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("piece length", "16384"); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("pieces", QByteArray(40, 'a')); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("pieces", QByteArray(80, 'a')); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("pieces", 7); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("length", -1); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("length", "40000"); }), "torrent: bad piece layout"},
        {single([](BValue &i) { i.set("length", std::numeric_limits<qint64>::max()); }), "torrent: bad piece layout"},
        {metainfo(overflowing), "torrent: bad piece layout"},
        {metainfo(multiInfo("m", {file(-5, {"a"}), file(5, {"b"})})), "torrent: bad piece layout"},
        {metainfo(multiInfo("m", {})), "torrent: no files"},
        {single([](BValue &i) {
             // Clears the valid base first: with "pieces" and "length" gone, only version 2 keys
             // are left to read.
             i = BValue();
             i.set("name", "v2 only");
             i.set("meta version", 2);
             i.set("file tree", BValue(BValue::Dict()));
             i.set("piece length", 16384);
         }),
         "torrent: v2-only torrents are not supported"},
        // Nothing but pad files.
        {metainfo(multiInfo("m", {padFile(16384, "0")})), "torrent: no files"},
        {single([](BValue &i) {
             i.dict().erase(i.dict().begin() + 1);
             // Neither the integer nor the string is a dictionary, so no entry counts as a file
             // and the result is the same as for an empty list.
             i.set("files", BValue(BValue::List{BValue(1), BValue("x")}));
         }),
         "torrent: no files"},
    };
    for (const Case &c : cases) EXPECT_EQ(failureOf(c.bytes), c.message) << c.bytes.left(60).toStdString();

    try {
        // This entry point words its error differently, with "metadata:" in front, as there is no
        // torrent file around the dictionary.
        TorrentMeta::fromInfoDict("li1ee", {});
        ADD_FAILURE() << "no failure";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("metadata: info is not a dict"));
    }
}

TEST(TorrentMeta, ReadFileIsCapped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile big(dir.filePath(QStringLiteral("big.torrent")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(TorrentMeta::kMaxFileSize + 1)); // sparse: nothing is written
    big.close();
    try {
        TorrentMeta::readFile(big.fileName());
        ADD_FAILURE() << "no failure";
    } catch (const FormatError &e) {
        // A file without bencode in it would fail anyway, so the exact message is what shows that
        // the size was the reason.
        EXPECT_EQ(e.message(), QStringLiteral("torrent: file too large"));
    }
    // A file that cannot be opened is reported as another exception type than one with bad
    // content, and callers can tell the two apart.
    EXPECT_THROW(TorrentMeta::readFile(dir.filePath(QStringLiteral("missing.torrent"))), FilesystemError);

    QFile small(dir.filePath(QStringLiteral("small.torrent")));
    ASSERT_TRUE(small.open(QIODevice::WriteOnly));
    small.write(metainfo(multiInfo("album", {file(100, {"cd1", "01.flac"})})));
    // QFile buffers what is written; closing flushes it before the file is read under its name.
    small.close();
    EXPECT_EQ(TorrentMeta::readFile(small.fileName()).files[0].path, QStringLiteral("album/cd1/01.flac"));
}

// What other programs write: pad files, names in a legacy code page beside their UTF-8 form,
// hybrid version 1 and 2 torrents, a repeated key.
TEST(TorrentMeta, PadFilesTakeTheirPlaceInTheStreamButAreNoFiles) {
    // Fills the first piece up, 100 + 16284 = 16384, so that "b.flac" starts on a piece boundary.
    // The "p" stands beside another letter and must still be found.
    BValue padded = file(16384 - 100, {"____padding_file", "0"});
    padded.set("attr", "px");
    const TorrentMeta meta = TorrentMeta::parse(metainfo(multiInfo(
        "album", {file(100, {"a.flac"}), padded, file(16384, {"b.flac"}), padFile(0, "1"), file(5, {".pad", "c"})},
        16384)));
    ASSERT_EQ(meta.files.size(), 5);
    struct Expected {
        QString path;
        qint64 offset;
        bool pad;
    };
    // A pad file stays in the list with an empty path, so the indices match the torrent's own
    // list. The pad file of 0 bytes moves nothing: it and the file after it both start at 32768.
    const Expected expected[] = {{"album/a.flac", 0, false},
                                 {"", 100, true},
                                 {"album/b.flac", 16384, false},
                                 {"", 32768, true},
                                 // Only "attr" makes a pad file, not a folder named ".pad".
                                 {"album/.pad/c", 32768, false}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(meta.files[i].path, expected[i].path) << i;
        EXPECT_EQ(meta.files[i].offset, expected[i].offset) << i;
        EXPECT_EQ(meta.files[i].pad, expected[i].pad) << i;
    }
    // Padding counts towards the total, since the piece hashes run over it as well.
    EXPECT_EQ(meta.totalLength, 32768 + 5);
}

TEST(TorrentMeta, OlderWritersPadFilesAreKnownByTheirNameWhenTheyHaveNoAttr) {
    // BitComet's pad files before BEP 47: only the name marks them.
    const QByteArray bitComet = "_____padding_file_0_if you see this file, please update to BitComet 0.85 or above____";
    BValue named = file(16384 - 100, {bitComet});
    // The mark is on the folder, not on the last element, and still makes the entry a pad file.
    BValue inFolder = file(16384 - 10, {"_____padding_file_1", "x"});
    BValue withAttr = file(100, {"_____padding_file_2_"});
    withAttr.set("attr", "x"); // an attr without "p" decides: a file
    const TorrentMeta meta = TorrentMeta::parse(metainfo(multiInfo(
        "album",
        {file(100, {"a.flac"}), named, file(10, {"b.flac"}), inFolder, withAttr, file(7, {"x_____padding_file_3"}),
         file(6, {"____padding_file_4"})},
        16384)));
    ASSERT_EQ(meta.files.size(), 7);
    struct Expected {
        QString path;
        qint64 offset;
        bool pad;
    };
    // The offsets show that padding found by name takes its room too: 16384 + 10 = 16394 for the
    // second pad file, whose 16374 bytes lead to 32768, then 100 and 7 bytes more give 32868 and
    // 32875.
    const Expected expected[] = {{"album/a.flac", 0, false},
                                 {"", 100, true},
                                 {"album/b.flac", 16384, false},
                                 {"", 16394, true},
                                 {"album/_____padding_file_2_", 32768, false},
                                 // The mark starts an element, with five underscores.
                                 {"album/x_____padding_file_3", 32868, false},
                                 {"album/____padding_file_4", 32875, false}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(meta.files[i].path, expected[i].path) << i;
        EXPECT_EQ(meta.files[i].offset, expected[i].offset) << i;
        EXPECT_EQ(meta.files[i].pad, expected[i].pad) << i;
    }
}

TEST(TorrentMeta, UtfEightNamesStandInForLegacyOnes) {
    // "Café" in Windows-1252 (not valid UTF-8) with its UTF-8 form beside it, as uTorrent wrote them.
    const QByteArray legacy("Caf\xe9", 4);
    const QByteArray utf8("Caf\xc3\xa9", 5);
    struct Case {
        const char *what;
        // Gets both the info dictionary and the file's entry, because the torrent's name and the
        // file's path each have a UTF-8 form of their own.
        std::function<void(BValue &info, BValue &entry)> change;
        QString path;
    };
    const Case cases[] = {
        {"legacy only", [](BValue &, BValue &) {}, QStringLiteral("Caf\u00e9/Caf\u00e9.txt")},
        {"utf-8 forms",
         [&](BValue &info, BValue &entry) {
             info.set("name.utf-8", utf8);
             entry.set("path.utf-8", BValue(BValue::List{BValue(utf8 + ".txt")}));
         },
         QStringLiteral("Caf\u00e9/Caf\u00e9.txt")},
        {"utf-8 forms that differ win",
         [&](BValue &info, BValue &entry) {
             info.set("name.utf-8", "Album");
             entry.set("path.utf-8", BValue(BValue::List{BValue("sub"), BValue("Track.txt")}));
         },
         QStringLiteral("Album/sub/Track.txt")},
        {"a utf-8 form that is not UTF-8 is ignored",
         [&](BValue &info, BValue &entry) {
             info.set("name.utf-8", QByteArray("\xff\xfe", 2));
             // 0xC3 needs a second byte, so the last element is not UTF-8. One bad element
             // discards the whole list, "ok" included, and the legacy path is used.
             entry.set("path.utf-8", BValue(BValue::List{BValue("ok"), BValue(QByteArray("\xc3", 1))}));
         },
         QStringLiteral("Caf\u00e9/Caf\u00e9.txt")},
        {"utf-8 forms are made safe", [&](BValue &info, BValue &entry) {
             // The UTF-8 forms pass through the same cleaning: ".." leaves no name, so "torrent"
             // stands in, and in the path ".." is dropped and the slash replaced.
             info.set("name.utf-8", "..");
             entry.set("path.utf-8", BValue(BValue::List{BValue(".."), BValue("a/b")}));
         },
         QStringLiteral("torrent/a_b")},
    };
    for (const Case &c : cases) {
        BValue entry = file(10, {legacy + ".txt"});
        BValue info = multiInfo(legacy, {});
        c.change(info, entry);
        // Set after the change, because the list must hold the entry as the case left it. The info
        // dictionary was built without files and so without hashes; 10 bytes need one.
        info.set("files", BValue(BValue::List{entry}));
        info.set("pieces", QByteArray(20, 'h'));
        const TorrentMeta meta = TorrentMeta::parse(metainfo(info));
        ASSERT_EQ(meta.files.size(), 1) << c.what;
        EXPECT_EQ(meta.files[0].path, c.path) << c.what;
        EXPECT_EQ(meta.name, c.path.section(u'/', 0, 0)) << c.what;
    }
}

TEST(TorrentMeta, AHybridTorrentIsReadThroughItsVersionOneHalf) {
    // 20000 + 12768 = 32768, so "b" starts the second piece and its 10 bytes make the piece count
    // 2.
    BValue info = multiInfo("hybrid", {file(20000, {"a"}), padFile(12768, "12768"), file(10, {"b"})}, 32768);
    BValue leaf;
    leaf.set("length", 20000);
    leaf.set("pieces root", QByteArray(32, 'r'));
    BValue a;
    a.set("", leaf);
    BValue tree;
    // The version 2 tree names "a" alone. Finding "b" among three files therefore shows that the
    // list came from "files" and not from the tree.
    tree.set("a", a);
    info.set("meta version", 2);
    info.set("file tree", tree);
    const TorrentMeta meta = TorrentMeta::parse(metainfo(info));
    ASSERT_EQ(meta.files.size(), 3);
    EXPECT_EQ(meta.files[2].path, QStringLiteral("hybrid/b"));
    EXPECT_EQ(meta.files[2].offset, 32768);
    EXPECT_EQ(meta.pieceCount(), 2);
}

TEST(TorrentMeta, ARepeatedPiecesKeyIsReadAsOtherClientsReadIt) {
    // "pieces" twice: the last value counts; when only the first fits the layout (libtorrent reads
    // the first), that one. The hash covers the bytes as they stand.
    const auto withPieces = [](const QByteArray &first, const QByteArray &second) {
        // Written out by hand because setting a key again on a BValue replaces its value, while
        // this test needs the key twice in the bytes.
        return "d6:lengthi40000e4:name1:x12:piece lengthi16384e6:pieces" + QByteArray::number(first.size()) + ":" +
               first + "6:pieces" + QByteArray::number(second.size()) + ":" + second + "e";
    };
    struct Case {
        QByteArray info;
        char hash;
    };
    // The layout needs 60 bytes. When both values fit, the later one wins; in the third row the
    // later one is too short and the first is taken; in the last row neither fits, and the 0 in
    // place of a letter marks the expected failure.
    const Case cases[] = {
        {withPieces(QByteArray(20, 'a'), QByteArray(60, 'b')), 'b'},
        {withPieces(QByteArray(60, 'a'), QByteArray(60, 'b')), 'b'},
        {withPieces(QByteArray(60, 'a'), QByteArray(20, 'b')), 'a'},
        {withPieces(QByteArray(20, 'a'), QByteArray(40, 'b')), 0},
    };
    for (const Case &c : cases) {
        const QByteArray bytes = "d4:info" + c.info + "e";
        if (!c.hash) {
            EXPECT_EQ(failureOf(bytes), QStringLiteral("torrent: bad piece layout"));
            continue;
        }
        const TorrentMeta meta = TorrentMeta::parse(bytes);
        ASSERT_EQ(meta.pieceCount(), 3);
        // Each value is filled with its own letter, so one hash is enough to tell which of the two
        // was read.
        EXPECT_EQ(meta.pieceHash(2), QByteArray(20, c.hash));
        EXPECT_EQ(meta.infoHash, QCryptographicHash::hash(c.info, QCryptographicHash::Sha1));
    }
}
