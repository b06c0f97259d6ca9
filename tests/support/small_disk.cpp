/*
 * Mounts a tmpfs of a fixed size on a temporary folder, so that a test can meet a full or
 * read-only disk without touching a real one. The constructor either mounts it or records the
 * reason in _skip; _mounted then decides whether the destructor unmounts and whether setReadOnly
 * may try. fill and release work together through one file of a fixed name inside the mount.
 */
#include "support/small_disk.h"

#include <QByteArray>
#include <QFile>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace zorbel::test {

namespace {
const char kFiller[] = ".filler";
}

SmallDisk::SmallDisk(qint64 bytes) {
    const QByteArray where = QFile::encodeName(_dir.path());
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        _skip = QStringLiteral("a tmpfs cannot be mounted here: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    _mounted = true;
}

SmallDisk::~SmallDisk() {
    // This runs before _dir is destroyed, so the folder is an ordinary one again when
    // QTemporaryDir removes it. MNT_DETACH lets the unmount succeed even while a file in it is
    // still open.
    if (_mounted) ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
}

qint64 SmallDisk::fill() {
    const int fd = ::open(QFile::encodeName(filePath(QLatin1String(kFiller))).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const QByteArray chunk(65536, 'f');
    qint64 taken = 0;
    // Large writes first, then smaller ones down to a byte, so that not one page is left.
    for (qsizetype size = chunk.size(); size > 0;) {
        const ssize_t n = ::write(fd, chunk.constData(), size_t(size));
        if (n > 0) {
            taken += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Any other failure, a full disk above all, halves the size: 65536, 32768 and so on to 1,
        // then 0 ends the loop.
        size /= 2;
    }
    ::close(fd);
    return taken;
}

void SmallDisk::release() { QFile::remove(filePath(QLatin1String(kFiller))); }

bool SmallDisk::setReadOnly(bool readOnly) {
    if (!_mounted) return false;
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", QFile::encodeName(_dir.path()).constData(), "tmpfs", flags, nullptr) == 0;
}

qint64 SmallDisk::freeBytes() const { return QStorageInfo(_dir.path()).bytesAvailable(); }

} // namespace zorbel::test
