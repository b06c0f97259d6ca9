#include "core/file_io.h"

#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zorbel::file_io {

namespace {

[[noreturn]] void failed(const char *what, const QFile &file) {
    throw FilesystemError(QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(what), nameOf(file), file.errorString()));
}

int retryOnSignal(const auto &call) {
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

QString nameOf(const QFile &file) { return file.fileName().isEmpty() ? file.objectName() : file.fileName(); }

namespace {

// `name` in the folder open as `folder` (or AT_FDCWD), as openInFolder opens a path.
int openAt(int folder, const char *name, Opening how) noexcept {
    // A few rounds: each one that fails to make the file lost it to something that took the name
    // between two steps, which the next round looks at again.
    for (int round = 0; round < 8; ++round) {
        if (how == Opening::Anew) {
            struct stat there {};
            if (::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISREG(there.st_mode)) return -ELOOP;
                if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return -errno;
            } else if (errno != ENOENT) {
                return -errno;
            }
        } else {
            // O_NONBLOCK: a FIFO at the name would hold the open; it is refused below.
            const int fd = retryOnSignal([folder, name] { return ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
            if (fd >= 0) {
                struct stat opened {};
                if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                    ::close(fd);
                    return -ELOOP;
                }
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            // A link at the name is ELOOP; a folder EISDIR.
            if (errno == EISDIR) return -ELOOP;
            if (errno != ENOENT || how == Opening::Existing) return -errno;
        }
        const int fd = retryOnSignal(
            [folder, name] { return ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
}

// The folder `name` inside the open folder `folder`, opened without following a link (made first
// when `make`): the descriptor, or minus the errno (-ELOOP for a link or anything but a folder).
int openFolderAt(int folder, const char *name, bool make) noexcept {
    if (make && ::mkdirat(folder, name, 0777) != 0 && errno != EEXIST) return -errno;
    struct stat there {};
    if (::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISLNK(there.st_mode)) return -ELOOP;
    if (!S_ISDIR(there.st_mode)) return -ENOTDIR;
    // Swapped for a link since the look: refused all the same.
    const int fd = retryOnSignal([folder, name] { return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno == ENOTDIR ? -ELOOP : -errno;
    return fd;
}

// The folders of `relative` (all its elements but the last when `withName`), opened one after the
// other from `root`: the descriptor of the last one, or minus the errno. `failedAt` is how many
// elements were passed before the one that failed.
int walkBeneath(const QByteArray &root, const QByteArray &relative, bool withName, bool make, qsizetype *failedAt) noexcept {
    if (failedAt) *failedAt = 0;
    if (root.isEmpty() || root.contains('\0') || relative.contains('\0') || relative.startsWith('/')) return -EINVAL;
    const QList<QByteArray> elements = relative.split('/');
    for (const QByteArray &element : elements)
        if (element.isEmpty() || element == "." || element == "..") return -EINVAL;
    // The root itself is the folder the user chose: a link to it is theirs to make.
    int folder = retryOnSignal([&root] { return ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (folder < 0) return -errno;
    const qsizetype folders = elements.size() - (withName ? 1 : 0);
    for (qsizetype i = 0; i < folders; ++i) {
        const int next = openFolderAt(folder, elements[i].constData(), make);
        ::close(folder);
        if (next < 0) {
            if (failedAt) *failedAt = i;
            return next;
        }
        folder = next;
    }
    if (failedAt) *failedAt = folders;
    return folder;
}

} // namespace

int openInFolder(const QByteArray &path, Opening how) noexcept {
    if (path.isEmpty() || path.contains('\0')) return -EINVAL;
    return openAt(AT_FDCWD, path.constData(), how);
}

int openBeneath(const QByteArray &root, const QByteArray &relative, Opening how) noexcept {
    const int folder = walkBeneath(root, relative, true, false, nullptr);
    if (folder < 0) return folder;
    const int fd = openAt(folder, relative.mid(relative.lastIndexOf('/') + 1).constData(), how);
    ::close(folder);
    return fd;
}

int makeFoldersBeneath(const QByteArray &root, const QByteArray &relative, qsizetype *failedAt) noexcept {
    const int folder = walkBeneath(root, relative, false, true, failedAt);
    if (folder < 0) return folder;
    ::close(folder);
    return 0;
}

int openInFolder(const QString &path, Opening how) {
    const int fd = openInFolder(QFile::encodeName(path), how);
    if (fd == -ELOOP) throw FilesystemError(S::errNotPlainFile(path));
    if (fd < 0) throw FilesystemError(QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(-fd))));
    return fd;
}

void requirePlainOrNothing(const QString &path) {
    struct stat there {};
    if (::lstat(QFile::encodeName(path).constData(), &there) == 0 && !S_ISREG(there.st_mode))
        throw FilesystemError(S::errNotPlainFile(path));
}

void openInFolder(QFile &file, const QString &path, Opening how) {
    if (file.isOpen()) file.close();
    const int fd = openInFolder(path, how);
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw FilesystemError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    }
    file.setObjectName(path);
}

std::unique_ptr<QFile> openRead(const QString &path) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) failed("open", *file);
    return file;
}

void openWrite(QFile &file) { openInFolder(file, file.fileName(), Opening::Anew); }

qint64 readAt(QFile &file, qint64 offset, char *into, qint64 length) {
    if (!file.seek(offset)) failed("read", file);
    qint64 got = 0;
    while (got < length) {
        const qint64 n = file.read(into + got, length - got);
        if (n < 0) failed("read", file);
        if (n == 0) break;
        got += n;
    }
    return got;
}

QByteArray readBytes(QFile &file, qint64 offset, qint64 length) {
    QByteArray out(length, Qt::Uninitialized);
    out.truncate(readAt(file, offset, out.data(), length));
    return out;
}

void writeAll(QFile &file, const char *data, qint64 length) {
    qint64 put = 0;
    while (put < length) {
        const qint64 n = file.write(data + put, length - put);
        if (n <= 0) failed("write", file);
        put += n;
    }
}

void flush(QFile &file) {
    if (!file.flush()) failed("write", file);
}

void replaceFile(const QString &path, QByteArrayView bytes, Durability durability) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    const auto fault = [&](const char *what, int error) {
        ::unlink(temporary.constData());
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        throw FilesystemError(QStringLiteral("Cannot %1 file, path = '%2' (%3)").arg(QLatin1String(what), path, reason), reason);
    };
    // Not through QSaveFile: its buffered writes reach the disk only in commit(), and a flush that
    // fails there (a full disk) still renamed the empty temporary file over the old one.
    // The new file takes the old one's permissions from its first byte (a private file is never
    // readable by others, not even for a moment); a new one gets the default.
    struct stat old {};
    const bool replacing = ::stat(target.constData(), &old) == 0;
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd < 0) fault("open", errno);
    if (replacing) ::fchmod(fd, old.st_mode & 07777);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            fault("write", error);
        }
        done += n;
    }
    if (durability == Durability::Synced && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fault("write", error);
    }
    // Some file systems (NFS) report a failed write only here.
    if (::close(fd) != 0 && errno != EINTR) fault("write", errno);
    if (::rename(temporary.constData(), target.constData()) != 0) fault("write", errno);
    if (durability == Durability::Synced) {
        // The rename itself reaches the disk with its folder.
        const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}

qint64 allocatedBytes(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return qint64(st.st_blocks) * 512;
}

void requireFreeSpace(const QString &folder, qint64 needed, qint64 size) {
    if (needed <= 0) return;
    // A folder not made yet lies on the file system of its nearest existing parent.
    QString existing = QFileInfo(folder).absoluteFilePath();
    while (!QFileInfo(existing).isDir()) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing) return;
        existing = parent;
    }
    // One statvfs of the folder: QStorageInfo reads the whole mount table first and looks through
    // /dev/disk for labels, once per download.
    struct statvfs fs {};
    if (retryOnSignal([&] { return ::statvfs(QFile::encodeName(existing).constData(), &fs); }) != 0) return;
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow((unsigned long long)fs.f_bavail, (unsigned long long)fs.f_frsize, &bytes))
        bytes = std::numeric_limits<unsigned long long>::max();
    const qint64 available = qint64(std::min<unsigned long long>(bytes, (unsigned long long)std::numeric_limits<qint64>::max()));
    if (needed > available)
        throw FilesystemError(S::errNotEnoughSpace(sizeText(size), sizeText(available), QDir::toNativeSeparators(existing)));
}

} // namespace zorbel::file_io
