// The replacing write and the free-space check on a real small file system (a tmpfs of the test's
// own): a full disk never empties or shortens the file being replaced.

#include "core/file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "support/files.h"
#include "support/small_disk.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

QString q(const char *s) { return QString::fromUtf8(s); }

void writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

TEST(FileIo, AReplacingWriteOnAFullDiskKeepsTheOldFileWhole) {
    SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    const QString path = disk.filePath(QStringLiteral("state.json"));
    const QByteArray old = QByteArray(3000, 'o');
    file_io::replaceFile(path, old);
    EXPECT_EQ(readFile(path), old);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".tmp")));

    disk.fill();
    // From a few bytes (one page of the temporary file) to more than the old file.
    for (const qsizetype size : {qsizetype(13), qsizetype(5000), qsizetype(200000)}) {
        SCOPED_TRACE(size);
        bool failed = false;
        try {
            file_io::replaceFile(path, QByteArray(size, 'n'));
        } catch (const FilesystemError &e) {
            failed = true;
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot write file, path = '") + path + u'\''))
                << e.message().toStdString();
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(readFile(path), old) << "the old file stays as it was";
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".tmp")));
    }
    // Once there is room again, the next write goes through.
    disk.release();
    file_io::replaceFile(path, QByteArray(5000, 'n'));
    EXPECT_EQ(readFile(path), QByteArray(5000, 'n'));
}

TEST(FileIo, TheFreeSpaceCheckNamesTheSizeAndTheFolderInTheUsersLanguage) {
    SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    // Room enough, and a folder not made yet (its parent's file system counts).
    EXPECT_NO_THROW(file_io::requireFreeSpace(disk.filePath(QStringLiteral("a/b")), 500 * 1024, 500 * 1024));
    EXPECT_NO_THROW(file_io::requireFreeSpace(disk.path(), 0, 5LL << 30));
    const AppLang before = S::_lang;
    struct Case {
        AppLang lang;
        const char *start;
    };
    const Case cases[] = {{AppLang::en, "Not enough free space for 3.0 MB: "},
                          {AppLang::fr, "Espace libre insuffisant pour 3.0 MB\u00a0: "},
                          {AppLang::ar, "لا توجد مساحة حرة كافية"}};
    for (const Case &c : cases) {
        S::setLanguage(c.lang);
        try {
            file_io::requireFreeSpace(disk.filePath(QStringLiteral("a/b")), 2 << 20, 3 << 20);
            ADD_FAILURE() << "no failure";
        } catch (const FilesystemError &e) {
            EXPECT_EQ(e.message(), S::errNotEnoughSpace(QStringLiteral("3.0 MB"), sizeText(disk.freeBytes()), disk.path()));
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.start))) << e.message().toStdString();
        }
    }
    S::setLanguage(before);
}

// A file of a download is opened in a folder others may write to: a link planted at its name is
// refused, never followed, whatever the way it is opened, and the file it points to stays as it was.
TEST(FileIo, AFileInADownloadFolderIsNeverOpenedThroughALink) {
    S::_lang = AppLang::en;
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim.txt");
    writeFile(victim, "the user's own");
    QDir().mkpath(dir.filePath("downloads"));
    const QString name = dir.filePath("downloads/v.bin.download");
    ASSERT_TRUE(QFile::link(q("../victim.txt"), name));
    for (const file_io::Opening how : {file_io::Opening::Anew, file_io::Opening::Existing, file_io::Opening::Kept}) {
        SCOPED_TRACE(int(how));
        EXPECT_EQ(file_io::openInFolder(QFile::encodeName(name), how), -ELOOP);
        try {
            file_io::openInFolder(name, how);
            ADD_FAILURE() << "opened through the link";
        } catch (const FilesystemError &e) {
            EXPECT_EQ(e.message(), q("Refused ") + name + q(": it is a link or not a plain file"));
        }
        QFile file;
        EXPECT_THROW(file_io::openInFolder(file, name, how), FilesystemError);
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(readFile(victim), "the user's own");
        EXPECT_TRUE(QFileInfo(name).isSymLink());
    }
    // A folder at the name is refused alike; a dangling link too, and nothing is made where it points.
    QDir().mkpath(dir.filePath("downloads/folder"));
    EXPECT_EQ(file_io::openInFolder(QFile::encodeName(dir.filePath("downloads/folder")), file_io::Opening::Kept), -ELOOP);
    ASSERT_TRUE(QFile::link(dir.filePath("made-through-link"), dir.filePath("downloads/dangling")));
    for (const file_io::Opening how : {file_io::Opening::Anew, file_io::Opening::Kept})
        EXPECT_EQ(file_io::openInFolder(QFile::encodeName(dir.filePath("downloads/dangling")), how), -ELOOP);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("made-through-link")));
}

TEST(FileIo, AFileInADownloadFolderIsMadeAnewKeptOrReopened) {
    QTemporaryDir dir;
    const QString path = dir.filePath("v.bin.download");

    // Kept: made when missing, kept as it is when there.
    {
        QFile file;
        file_io::openInFolder(file, path, file_io::Opening::Kept);
        file_io::writeAll(file, "abc", 3);
        EXPECT_EQ(file_io::nameOf(file), path);
    }
    {
        QFile file;
        file_io::openInFolder(file, path, file_io::Opening::Kept);
        EXPECT_EQ(file_io::readBytes(file, 0, 10), QByteArray("abc"));
    }
    // Existing: only what is there.
    EXPECT_EQ(file_io::openInFolder(QFile::encodeName(dir.filePath("missing")), file_io::Opening::Existing), -ENOENT);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));

    // Anew: the file an earlier run left is removed, not written into: a hard link to it (a file
    // that shares its bytes) keeps them.
    const QString other = dir.filePath("other");
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);
    {
        QFile file(path);
        file_io::openWrite(file);
        file_io::writeAll(file, "new", 3);
    }
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readFile(other), "abc");
}
