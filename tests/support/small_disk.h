#pragma once

// A small file system of a test's own: a tmpfs of a given size mounted on a fresh folder. ctest
// runs the tests that use it as root or, for another user, in a user and mount namespace of their
// own (support/in_user_namespace.sh); where mounting is still not permitted, `skip` says why and
// ZORBEL_NEEDS_SMALL_DISK skips the test, or fails it under CI.
// `fill` takes every free byte with a file of its own, `release` gives them back; the file system
// is unmounted with the object.

#include "support/peer_programs.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorbel::test {

class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return _mounted; }
    // Why it could not be mounted.
    const QString &skip() const { return _skip; }
    QString path() const { return _dir.path(); }
    QString filePath(const QString &name) const { return _dir.filePath(name); }
    // Writes a filler file until the disk is full; returns the bytes it took.
    qint64 fill();
    // Removes the filler file.
    void release();
    // Bytes free now.
    qint64 freeBytes() const;
    // Mounts it again read-only (writable again with false): every write then fails with EROFS,
    // as root too, for whom file modes are no obstacle. False when that could not be done.
    bool setReadOnly(bool readOnly = true);

private:
    QTemporaryDir _dir;
    bool _mounted = false;
    QString _skip;
};

} // namespace zorbel::test

// Ends the test where `disk` could not be mounted: failed under CI (a machine set up for the whole
// suite), skipped otherwise.
#define ZORBEL_NEEDS_SMALL_DISK(disk)                                                                     \
    do {                                                                                                  \
        if (!(disk).mounted()) {                                                                          \
            if (::zorbel::test::missingPeersFail()) GTEST_FAIL() << "under CI: " << (disk).skip().toStdString(); \
            GTEST_SKIP() << (disk).skip().toStdString();                                                  \
        }                                                                                                 \
    } while (false)
