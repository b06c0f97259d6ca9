#include "core/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorbel {

namespace {

std::shared_ptr<Preferences> &slot() {
    static std::shared_ptr<Preferences> prefs;
    return prefs;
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
    _settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

FilePreferences::~FilePreferences() { flush(); }

void FilePreferences::restrictAccess() { ::chmod(QFile::encodeName(_path).constData(), 0600); }

std::optional<QString> FilePreferences::raw(const QString &key, QChar kind) const {
    const QVariant v = _settings->value(key);
    if (!v.isValid()) return std::nullopt;
    const QString text = v.toString();
    if (text.size() < 2 || text[0] != kind || text[1] != u':') return std::nullopt;
    return text.mid(2);
}

void FilePreferences::write(const QString &key, QChar kind, const QString &value) {
    _settings->setValue(key, QString(kind) + u':' + value);
}

bool FilePreferences::contains(const QString &key) const { return _settings->contains(key); }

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
void FilePreferences::remove(const QString &key) { _settings->remove(key); }

void FilePreferences::flush() {
    _settings->sync();
    restrictAccess();
}

} // namespace zorbel
