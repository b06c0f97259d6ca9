/*
 * Checks how names from outside become file names: safeName replaces unwanted characters and cuts
 * to a byte limit, freePath adds a number when a name is taken, renameNoReplace moves a file to a
 * free name, and entryExists tells whether a name is in use. The pure text rules run from tables
 * of input and expected output, while the tests that touch the disk each work in a temporary
 * folder of their own. Lengths are measured in UTF-8 bytes, not in characters, and a dangling link
 * counts as a name in use.
 */
#include "core/file_names.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/files.h"

using namespace zorbel;

namespace {

// Reading stops at the first NUL of the literal, which is why names containing one are put
// together with QChar(0).
QString q(const char *s) { return QString::fromUtf8(s); }

// A failed ASSERT here leaves this helper but not the calling test. The data is on disk on return,
// since the QFile closes as it goes out of scope.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

using test::readFile;

} // namespace

TEST(SafeName, Table) {
    // One underscore stands for each replaced character, so ":\" gives two. Dots are replaced when
    // they are the whole name, but stay in "../../x", where replacing the slashes is enough. The
    // literal is split after \x1b because a hex escape would otherwise take in the following "e".
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {q("report.pdf"), q("report.pdf")},
        {q("victim") + QChar(0) + q(".txt"), q("victim_.txt")},
        {q("a\tb\nc\rd\x1b" "e\x7f" "f"), q("a_b_c_d_e_f")},
        {q("x") + QChar(0x85) + QChar(0x9f) + q("y"), q("x__y")},
        {q("../../x"), q(".._.._x")},
        {q("/etc/passwd"), q("_etc_passwd")},
        {q("C:\\Windows\\a<b>c|d?e*f\"g"), q("C__Windows_a_b_c_d_e_f_g")},
        {q("."), q("_")},
        {q(".."), q("__")},
        {q(""), q("")},
        {q(" spaced  name "), q(" spaced  name ")},
        {q("naïve file.txt"), q("naïve file.txt")},
        {QString(QChar(0xD800)) + q("a"), q("_a")},                        // a lone surrogate
        {QString::fromUcs4(U"\U0001F600.png"), QString::fromUcs4(U"\U0001F600.png")}, // a pair stays
    };
    for (const auto &c : cases) EXPECT_EQ(file_names::safeName(c.in), c.out) << c.in.toStdString();
}

TEST(SafeName, LongNamesAreCutInBytesAtACharacterKeepingTheExtension) {
    // The four bytes of ".pdf" are set aside first, which leaves 255 - 4 = 251 for the stem.
    const QString plain = file_names::safeName(QString(300, QLatin1Char('a')) + q(".pdf"));
    EXPECT_EQ(plain, QString(251, QLatin1Char('a')) + q(".pdf"));

    // 2-, 3- and 4-byte characters: never split, the whole within 255 bytes.
    for (const QString &ch : {q("é"), q("漢"), QString::fromUcs4(U"\U0001F600")}) {
        QString name;
        for (int i = 0; i < 200; ++i) name += ch;
        const QString cut = file_names::safeName(name + q(".mkv"));
        EXPECT_LE(cut.toUtf8().size(), 255);
        // A cut at a character boundary may waste up to three bytes. With ".mkv" kept, the
        // two-byte character fits 125 times (254 bytes in all), the three-byte one 83 times (253)
        // and the four-byte one 62 times (252).
        EXPECT_GT(cut.toUtf8().size(), 255 - 4 - 4);
        EXPECT_TRUE(cut.endsWith(q(".mkv")));
        // Half of a surrogate pair can't be encoded in UTF-8 and would come back as a replacement
        // character, so the round trip shows a split.
        EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut); // no half character
    }
    // An "extension" too long to keep is cut like the rest.
    const QString longExt = file_names::safeName(q("a.") + QString(300, QLatin1Char('b')));
    EXPECT_EQ(longExt.toUtf8().size(), 255);
    EXPECT_TRUE(longExt.startsWith(q("a.b")));
    // A smaller limit.
    EXPECT_EQ(file_names::safeName(q("abcdefgh.txt"), 8), q("abcd.txt"));
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
    QTemporaryDir dir;
    const QString from = dir.filePath("part");
    const QString taken = dir.filePath("taken");
    writeFile(from, "new");
    writeFile(taken, "user");

    // Cleared first, so that the EEXIST read below must come from this call.
    errno = 0;
    EXPECT_FALSE(file_names::renameNoReplace(from, taken));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(taken), "user");
    EXPECT_EQ(readFile(from), "new");

    // A dangling link is a taken name too.
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), link));
    EXPECT_FALSE(file_names::renameNoReplace(from, link));
    // The rename must not go through the link and create its target.
    EXPECT_FALSE(QFile::exists(dir.filePath("nowhere")));

    // A path with a NUL is refused rather than cut short at it.
    EXPECT_FALSE(file_names::renameNoReplace(from, taken + QChar(0) + q(".txt")));
    EXPECT_EQ(readFile(taken), "user");

    // The source is still there after three refused moves, so the same file can now go to a free
    // name.
    EXPECT_TRUE(file_names::renameNoReplace(from, dir.filePath("free")));
    EXPECT_EQ(readFile(dir.filePath("free")), "new");
    EXPECT_FALSE(QFile::exists(from));

    // A link is never moved into place: the name would show whatever its planter chose.
    const QString planted = dir.filePath("planted");
    ASSERT_TRUE(QFile::link(taken, planted));
    errno = 0;
    EXPECT_FALSE(file_names::renameNoReplace(planted, dir.filePath("final")));
    EXPECT_EQ(errno, ELOOP);
    // QFileInfo::exists follows links and reports false for a dangling one, so isSymLink is asked
    // as well to prove that no entry of either kind was made.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("final")) || QFileInfo(dir.filePath("final")).isSymLink());
    EXPECT_TRUE(QFileInfo(planted).isSymLink());
}

TEST(FreePath, TheNumberAndTheExtensionStayWholeWithinTheByteLimit) {
    const QSet<QString> taken{"/d/a.pdf", "/d/a (1).pdf", "/d/noext", "/d/.hidden", "/d/My.Video", "/d/x.tar.gz"};
    // Names are looked up in the set, so no /d folder is needed on disk.
    auto isTaken = [&](const QString &path) { return taken.contains(path); };
    const QString longStem(300, QChar(0x6F22)); // 900 bytes of a three-byte character
    const struct {
        QString wanted;
        bool hasExtension;
        QString free;
    } cases[] = {
        {"/d/free.pdf", true, "/d/free.pdf"},
        {"/d/a.pdf", true, "/d/a (2).pdf"},
        {"/d/noext", true, "/d/noext (1)"},
        {"/d/.hidden", true, "/d/.hidden (1)"},          // a leading dot starts no extension
        {"/d/My.Video", false, "/d/My.Video (1)"},       // a title, not a name with an extension
        {"/d/My.Video", true, "/d/My (1).Video"},
        {"/d/x.tar.gz", true, "/d/x.tar (1).gz"},
    };
    // Numbers are tried upwards from 1: with "a.pdf" and "a (1).pdf" both taken, the result is "a
    // (2).pdf". Only the last dot starts the extension, so "x.tar.gz" gets its number before
    // ".gz".
    for (const auto &c : cases) EXPECT_EQ(file_names::freePath(c.wanted, isTaken, c.hasExtension), c.free) << c.wanted.toStdString();

    // A name at the limit gives way in its stem, never inside a character.
    const QString wanted = "/d/" + file_names::safeName(longStem + ".bin");
    // The wanted name has 83 characters of three bytes plus ".bin", 253 bytes. Adding " (1)" would
    // make 257, so the stem drops to 82 characters and the whole comes to 246 + 8 = 254.
    const QString free = file_names::freePath(wanted, [&](const QString &p) { return p == wanted; });
    const QString name = QFileInfo(free).fileName();
    EXPECT_TRUE(name.endsWith(" (1).bin")) << name.toStdString();
    EXPECT_LE(name.toUtf8().size(), 255);
    EXPECT_GT(name.toUtf8().size(), 250);
    // The 8 is the length of " (1).bin"; what stands before it must be whole characters of the
    // stem.
    EXPECT_EQ(name.left(name.size() - 8), QString(name.size() - 8, QChar(0x6F22)));
}

TEST(EntryExists, FilesFoldersAndDanglingLinks) {
    QTemporaryDir dir;
    QFile(dir.filePath("file")).open(QIODevice::WriteOnly);
    QDir().mkpath(dir.filePath("folder"));
    QFile::link(dir.filePath("nowhere"), dir.filePath("dangling"));
    EXPECT_TRUE(file_names::entryExists(dir.filePath("file")));
    EXPECT_TRUE(file_names::entryExists(dir.filePath("folder")));
    EXPECT_TRUE(file_names::entryExists(dir.filePath("dangling")));
    // The link's own name is in use, but the target it points to is not.
    EXPECT_FALSE(file_names::entryExists(dir.filePath("nowhere")));
}
