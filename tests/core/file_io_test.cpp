// The replacing write and the free-space check on a real small file system (a tmpfs of the test's
// own): a full disk never empties or shortens the file being replaced.

#include "core/file_io.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/format.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "support/files.h"
#include "support/small_disk.h"

using namespace zorbel;
using namespace zorbel::test;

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
