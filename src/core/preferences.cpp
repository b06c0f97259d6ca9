#include "core/preferences.h"

#include "core/file_io.h"
#include "core/app_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QDebug>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zorbel {

namespace {

std::shared_ptr<Preferences> &slot() {
    static std::shared_ptr<Preferences> prefs;
    return prefs;
}

Preferences::SaveFailure &failureHandler() {
    static Preferences::SaveFailure handler;
    return handler;
}

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Why a write into the folder came out short when the system said nothing: a full disk, or else
// an error of the device.
QString shortWriteReason(const QString &folder) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0 && quint64(fs.f_bavail) * fs.f_bsize < 65536)
        return systemReason(ENOSPC);
    return systemReason(EIO);
}

const QChar kText = u's';
const QChar kInt = u'i';
const QChar kBool = u'b';

} // namespace

std::shared_ptr<Preferences> Preferences::instance() {
    auto &s = slot();
    if (!s) s = std::make_shared<FilePreferences>(defaultPath());
    return s;
}

void Preferences::setInstance(std::shared_ptr<Preferences> prefs) { slot() = std::move(prefs); }

void Preferences::setSaveFailureHandler(SaveFailure handler) { failureHandler() = std::move(handler); }

void Preferences::reportSaveFailure(const QString &folder, const QString &reason) {
    if (std::exchange(_failing, true)) return;
    qDebug().noquote() << QStringLiteral("Preferences: could not save in %1: %2").arg(folder, reason);
    if (const SaveFailure &handler = failureHandler()) handler(folder, reason);
}

QString Preferences::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Zorbel/preferences.ini");
}

FilePreferences::FilePreferences(const QString &path) : _path(path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    // Create the file before QSettings does: its safe writes keep the mode of an existing file,
    // so the preferences are never readable by others, not even for a moment.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    restrictAccess();
    readStored();
}

void FilePreferences::readStored() {
    // Read once, through a name never read before (a second link to the file): QSettings answers a
    // path it has read from a cache of its own, which takes a file rewritten since with the same
    // length and time stamp (by another copy of the program, or within the same tick) for the one
    // it read. Where no link can be made the file is read by its own name.
    static int readings = 0;
    const QString link = _path + QStringLiteral(".read%1-%2").arg(::getpid()).arg(++readings);
    const QByteArray native = QFile::encodeName(link);
    const bool linked = ::link(QFile::encodeName(_path).constData(), native.constData()) == 0;
    {
        // This QSettings never writes (nothing is set on it).
        const QSettings stored(linked ? link : _path, QSettings::IniFormat);
        for (const QString &key : stored.allKeys()) _values.insert(key, stored.value(key).toString());
    }
    if (linked) ::unlink(native.constData());
}

FilePreferences::~FilePreferences() {
    *_alive = false;
    // After the application object is gone (a process-wide store ends with the process) nothing is
    // written: the program flushed on its way out, and QSettings no longer works then.
    if (QCoreApplication::instance()) flush();
}

void FilePreferences::restrictAccess() { ::chmod(QFile::encodeName(_path).constData(), 0600); }

void FilePreferences::flushSoon() {
    _dirty = true;
    if (_flushQueued || !QCoreApplication::instance()) return;
    _flushQueued = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive = std::weak_ptr<bool>(_alive)]() {
        if (const auto on = alive.lock(); on && *on) flush();
    });
}

std::optional<QString> FilePreferences::raw(const QString &key, QChar kind) const {
    const auto found = _values.constFind(key);
    if (found == _values.cend()) return std::nullopt;
    const QString &text = *found;
    if (text.size() < 2 || text[0] != kind || text[1] != u':') return std::nullopt;
    return text.mid(2);
}

void FilePreferences::write(const QString &key, QChar kind, const QString &value) {
    _values.insert(key, QString(kind) + u':' + value);
    flushSoon();
}

bool FilePreferences::contains(const QString &key) const { return _values.contains(key); }

std::optional<QString> FilePreferences::getString(const QString &key) const { return raw(key, kText); }

std::optional<qint64> FilePreferences::getInt(const QString &key) const {
    const auto text = raw(key, kInt);
    if (!text) return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

std::optional<bool> FilePreferences::getBool(const QString &key) const {
    const auto text = raw(key, kBool);
    if (!text) return std::nullopt;
    if (*text == QLatin1String("true")) return true;
    if (*text == QLatin1String("false")) return false;
    return std::nullopt;
}

void FilePreferences::setString(const QString &key, const QString &value) { write(key, kText, value); }
void FilePreferences::setInt(const QString &key, qint64 value) { write(key, kInt, QString::number(value)); }
void FilePreferences::setBool(const QString &key, bool value) {
    write(key, kBool, value ? QStringLiteral("true") : QStringLiteral("false"));
}
void FilePreferences::remove(const QString &key) {
    // As QSettings does: the key and every key below it ("key/...").
    const QString below = key + u'/';
    for (auto it = _values.begin(); it != _values.end();)
        it = it.key() == key || it.key().startsWith(below) ? _values.erase(it) : std::next(it);
    flushSoon();
}

void FilePreferences::flush() {
    _flushQueued = false;
    if (!_dirty) return;
    const QString folder = QDir::toNativeSeparators(QFileInfo(_path).absolutePath());
    // Each version in a file of a new name: QSettings keeps what it read of a path in a cache of
    // its own, and a version must be QSettings' text of these values alone.
    const QString version = _path + QStringLiteral(".next%1").arg(++_versions);
    const QByteArray native = QFile::encodeName(version);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A folder we may not write in (read-only, another user's): QSettings could not either.
        reportSaveFailure(folder, systemReason(errno));
        return;
    }
    ::close(fd);
    bool written = false;
    {
        QSettings next(version, QSettings::IniFormat);
        next.clear();
        for (auto it = _values.cbegin(); it != _values.cend(); ++it) next.setValue(it.key(), *it);
        next.sync();
        written = next.status() == QSettings::NoError;
    }
    QByteArray bytes;
    if (QFile file(version); written && file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    ::unlink(native.constData());
    // Whole only when every key stands on a line of its own, to the last line: a failed write
    // leaves the file empty or cut short.
    qsizetype lines = 0;
    for (const QByteArray &line : bytes.split('\n'))
        if (!line.isEmpty() && line[0] != '[' && line[0] != ';' && line.contains('=')) ++lines;
    if (!written || lines != _values.size() || (!bytes.isEmpty() && !bytes.endsWith('\n'))) {
        reportSaveFailure(folder, shortWriteReason(folder));
        return;
    }
    try {
        // QSettings' own write of the version synced it already: one sync per change is enough
        // (a change of the window's place writes one).
        file_io::replaceFile(_path, bytes, file_io::Durability::Unsynced);
        _dirty = false;
        reportSaveSuccess();
    } catch (const FilesystemError &e) {
        // The file stays as it was; the next flush tries again.
        reportSaveFailure(folder, e.reason());
    }
    restrictAccess();
}

} // namespace zorbel
