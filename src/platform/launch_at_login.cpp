#include "platform/launch_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "models/app_error.h"

namespace zorbel {

namespace {

std::shared_ptr<LaunchAtLogin> &slot() {
    static std::shared_ptr<LaunchAtLogin> launcher;
    return launcher;
}

const QString kEntryName = QStringLiteral("zorbel.desktop");

} // namespace

std::shared_ptr<LaunchAtLogin> LaunchAtLogin::instance() {
    if (!slot()) slot() = std::make_shared<XdgAutostart>();
    return slot();
}

void LaunchAtLogin::setInstance(std::shared_ptr<LaunchAtLogin> launcher) { slot() = std::move(launcher); }

XdgAutostart::XdgAutostart(std::optional<QString> executable, std::optional<QString> configHome)
    : _executable(std::move(executable)), _configHome(std::move(configHome)) {}

QString XdgAutostart::entryPath() const {
    QString base = _configHome ? *_configHome : qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base directory specification: a relative path is invalid and is ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart/") + kEntryName);
}

QString XdgAutostart::execArgument(const QString &executable) {
    QString quoted;
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // As a string value of the entry file, every backslash is written twice; a "%" is a field code.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

QString XdgAutostart::entryText(const QString &executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Zorbel\n"
                          "Exec=") +
           execArgument(executable) +
           QStringLiteral("\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

void XdgAutostart::setEnabled(bool on) {
    const QString path = entryPath();
    if (!on) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw FilesystemError(QStringLiteral("could not remove ") + path);
        return;
    }
    const QString executable = _executable ? *_executable : QCoreApplication::applicationFilePath();
    if (executable.isEmpty()) throw FilesystemError(QStringLiteral("the program's own path is unknown"));
    // One line per key: a path with a line break would add keys of its own.
    if (executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')) || executable.contains(QChar(0)))
        throw FilesystemError(QStringLiteral("the program's path cannot be written into an autostart entry"));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) throw FilesystemError(QStringLiteral("could not create ") + folder);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw FilesystemError(QStringLiteral("could not write ") + path + QStringLiteral(": ") + file.errorString());
    file.write(entryText(executable).toUtf8());
    if (!file.commit()) throw FilesystemError(QStringLiteral("could not write ") + path + QStringLiteral(": ") + file.errorString());
}

bool XdgAutostart::isEnabled() const { return QFileInfo::exists(entryPath()); }

} // namespace zorbel
