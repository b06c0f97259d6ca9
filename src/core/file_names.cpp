#include "core/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorbel::file_names {

namespace {

constexpr qsizetype kMaxKeptExtensionBytes = 16;

bool isForbidden(char16_t c) {
    switch (c) {
    case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return true;
    default:
        return c < 0x20 || (c >= 0x7F && c <= 0x9F);
    }
}

// UTF-8 length of the character starting at `i` (a surrogate pair counts as one) and its width in units.
std::pair<qsizetype, qsizetype> charAt(const QString &s, qsizetype i) {
    const char16_t c = s[i].unicode();
    if (c < 0x80) return {1, 1};
    if (c < 0x800) return {2, 1};
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) return {4, 2};
    return {3, 1};
}

qsizetype utf8Bytes(const QString &s) {
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < s.size();) {
        const auto [size, width] = charAt(s, i);
        bytes += size;
        i += width;
    }
    return bytes;
}

// The longest start of `s` within `maxBytes` UTF-8 bytes, never ending inside a character.
QString cutBytes(const QString &s, qsizetype maxBytes) {
    qsizetype bytes = 0, i = 0;
    while (i < s.size()) {
        const auto [size, width] = charAt(s, i);
        if (bytes + size > maxBytes) break;
        bytes += size;
        i += width;
    }
    return s.left(i);
}

} // namespace

QString safeName(const QString &input, qsizetype maxBytes) {
    QString name = input;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (isForbidden(c) || QChar::isSurrogate(c)) name[i] = QLatin1Char('_');
    }

    if (utf8Bytes(name) > maxBytes) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString ext = dot > 0 ? name.mid(dot) : QString();
        const qsizetype extBytes = utf8Bytes(ext);
        if (ext.size() > 1 && extBytes <= kMaxKeptExtensionBytes && extBytes < maxBytes)
            name = cutBytes(name.left(dot), maxBytes - extBytes) + ext;
        else
            name = cutBytes(name, maxBytes);
    }

    if (!name.isEmpty() && name.count(QLatin1Char('.')) == name.size()) name.fill(QLatin1Char('_'));
    return name;
}

bool renameNoReplace(const QString &from, const QString &to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // A NUL would cut the path short on its way to the system: the file moved would not be the one named.
    if (source.contains('\0') || target.contains('\0') || source.isEmpty() || target.isEmpty()) {
        errno = EINVAL;
        return false;
    }
    // A link is never put in place of a file: whoever planted it would choose what the name shows.
    struct stat moved {};
    if (::lstat(source.constData(), &moved) != 0) return false;
    if (S_ISLNK(moved.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;

    // No such rename here: a hard link fails when the name is taken, as the rename would.
    if (::link(source.constData(), target.constData()) == 0) {
        if (::unlink(source.constData()) == 0) return true;
        const int error = errno;
        ::unlink(target.constData());
        errno = error;
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;

    // No hard links either (FAT): claim the name with an exclusive create, then replace only that
    // empty file of ours.
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    if (::rename(source.constData(), target.constData()) == 0) return true;
    const int error = errno;
    ::unlink(target.constData());
    errno = error;
    return false;
}

bool entryExists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString freePath(const QString &wanted, const std::function<bool(const QString &)> &taken, bool hasExtension,
                 qsizetype maxBytes) {
    if (!taken(wanted)) return wanted;
    const QFileInfo info(wanted);
    const QString folder = info.path();
    const QString name = info.fileName();
    const qsizetype dot = hasExtension ? name.lastIndexOf(QLatin1Char('.')) : -1;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    const QString stem = dot > 0 ? name.left(dot) : name;
    for (int n = 1;; ++n) {
        const QString mark = QStringLiteral(" (%1)").arg(n);
        const qsizetype room = std::max<qsizetype>(0, maxBytes - utf8Bytes(mark) - utf8Bytes(ext));
        const QString candidate = QDir(folder).filePath(cutBytes(stem, room) + mark + ext);
        if (!taken(candidate)) return candidate;
    }
}

} // namespace zorbel::file_names
