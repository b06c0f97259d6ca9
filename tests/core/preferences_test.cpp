// The preferences file on a small file system of its own (a tmpfs): a full disk never empties it or
// cuts it short (the sealed cookies live in it), a change reaches it without a flush on the next
// turn of the event loop, and it stays readable by its owner only.

#include "core/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/event_loop.h"
#include "support/files.h"
#include "support/small_disk.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// The value of `key` in the file as another program would read it now (from a copy elsewhere, so
// that no QSettings of this process answers from its cache).
QString inFile(const QString &path, const QString &key) {
    static int n = 0;
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("copy%1.ini").arg(++n));
    QFile::copy(path, copy);
    return QSettings(copy, QSettings::IniFormat).value(key).toString();
}

} // namespace

TEST(FilePreferences, AFullDiskKeepsThePreferencesFileWhole) {
    SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    const QString path = disk.filePath(QStringLiteral("Zorbel/preferences.ini"));
    FilePreferences prefs(path);
    const QString sealed = QStringLiteral("sealed:") + QString(3000, u'c');
    prefs.setString(QStringLiteral("cookies"), sealed);
    prefs.setInt(QStringLiteral("count"), 3);
    // Written on the next turn of the event loop, without a flush.
    ASSERT_TRUE(waitUntil([&] { return inFile(path, QStringLiteral("cookies")) == QStringLiteral("s:") + sealed; }));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFileDevice::Permissions());
    const QByteArray before = readFile(path);

    disk.fill();
    for (const int size : {10, 100000}) {
        SCOPED_TRACE(size);
        prefs.setString(QStringLiteral("cookies"), QString(size, u'n'));
        prefs.setInt(QStringLiteral("count"), size);
        prefs.flush();
        spin(std::chrono::milliseconds(20));
        EXPECT_EQ(readFile(path), before) << "the file stays as it was";
        // The program itself reads what it set.
        EXPECT_EQ(prefs.getInt(QStringLiteral("count")), size);
    }

    disk.release();
    prefs.flush();
    EXPECT_EQ(inFile(path, QStringLiteral("count")), QStringLiteral("i:100000"));
    EXPECT_EQ(inFile(path, QStringLiteral("cookies")), QStringLiteral("s:") + QString(100000, u'n'));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

TEST(FilePreferences, AnotherRunReadsWhatTheLastOneWrote) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zorbel/preferences.ini"));
    {
        FilePreferences prefs(path);
        prefs.setString(QStringLiteral("a"), QStringLiteral("x = y; \"z\"\n, ok"));
        prefs.setBool(QStringLiteral("group/b"), true);
        prefs.remove(QStringLiteral("gone"));
    }
    // A copy left behind by a run that stopped in the middle is not trusted.
    {
        QFile left(path + QStringLiteral(".next1"));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly | QIODevice::Truncate));
        left.write("[General]\na=s:stale\n");
    }
    FilePreferences again(path);
    EXPECT_EQ(again.getString(QStringLiteral("a")), QStringLiteral("x = y; \"z\"\n, ok"));
    EXPECT_EQ(again.getBool(QStringLiteral("group/b")), true);
}

TEST(FilePreferences, EveryOpeningReadsTheFileAsItIsNow) {
    // Another copy of the program rewrites the file between two openings, with a text of the same
    // length and the same time stamp: the second opening still reads the new value.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Zorbel/preferences.ini"));
    const QByteArray native = QFile::encodeName(path);
    for (int round = 1; round <= 3; ++round) {
        {
            FilePreferences writer(path);
            writer.setInt(QStringLiteral("maxConcurrent"), round);
        }
        struct stat before {};
        ASSERT_EQ(::stat(native.constData(), &before), 0);
        EXPECT_EQ(FilePreferences(path).getInt(QStringLiteral("maxConcurrent")), round);
        {
            FilePreferences writer(path);
            writer.setInt(QStringLiteral("maxConcurrent"), round + 5);
        }
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        EXPECT_EQ(FilePreferences(path).getInt(QStringLiteral("maxConcurrent")), round + 5) << round;
    }
}

// A folder the preferences cannot be written in (read-only here; another user's, or a full disk,
// alike): the failure is told once with the folder and the system's reason, again only after a
// write has succeeded in between, and the values stay in memory.
TEST(FilePreferences, AFailedSaveIsToldOnceWithTheFolderAndTheReason) {
    SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    const QString path = disk.filePath(QStringLiteral("Zorbel/preferences.ini"));
    QStringList told;
    Preferences::setSaveFailureHandler([&told](const QString &folder, const QString &reason) { told << folder + u'|' + reason; });
    FilePreferences prefs(path);
    prefs.setInt(QStringLiteral("count"), 1);
    prefs.flush();
    ASSERT_TRUE(told.isEmpty());

    ASSERT_TRUE(disk.setReadOnly());
    prefs.setInt(QStringLiteral("count"), 2);
    prefs.flush();
    prefs.setInt(QStringLiteral("count"), 3);
    // The write on the next turn of the event loop fails too, and is not told again.
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(told, QStringList{disk.filePath(QStringLiteral("Zorbel")) + QStringLiteral("|Read-only file system")});
    EXPECT_EQ(prefs.getInt(QStringLiteral("count")), 3);

    ASSERT_TRUE(disk.setReadOnly(false));
    prefs.flush();
    EXPECT_EQ(inFile(path, QStringLiteral("count")), QStringLiteral("i:3"));
    ASSERT_TRUE(disk.setReadOnly());
    prefs.setInt(QStringLiteral("count"), 4);
    prefs.flush();
    EXPECT_EQ(told.size(), 2) << "a new run of failures is told again";
    Preferences::setSaveFailureHandler(nullptr);
    ASSERT_TRUE(disk.setReadOnly(false));
}
