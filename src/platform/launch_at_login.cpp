#include "platform/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "models/app_error.h"

namespace zorbel {

namespace {

struct Names {
    QString appName;
    QString appPath;
};

Names &names() {
    static Names n;
    return n;
}

// One Exec argument: quoted, with the characters reserved inside quotes escaped, then the
// string-value escapes of the file itself, and "%" doubled.
QString execArgument(const QString &arg) {
    QString quoted;
    for (QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return quoted;
}

// A value on one line: line breaks and other control characters become spaces.
QString oneLine(QString text) {
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control) c = u' ';
    return text;
}

} // namespace

void LaunchAtLogin::setup(const QString &appName, const QString &appPath) {
    names().appName = appName;
    names().appPath = appPath;
}

QString LaunchAtLogin::appName() { return names().appName; }
QString LaunchAtLogin::appPath() { return names().appPath; }

QString LaunchAtLogin::entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/zorbel.desktop");
}

QString LaunchAtLogin::entry() {
    QString e;
    e += QStringLiteral("[Desktop Entry]\n");
    e += QStringLiteral("Type=Application\n");
    e += QStringLiteral("Name=") + oneLine(names().appName) + u'\n';
    e += QStringLiteral("Exec=") + oneLine(execArgument(names().appPath)) + u'\n';
    e += QStringLiteral("Terminal=false\n");
    e += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return e;
}

void LaunchAtLogin::enable() {
    if (names().appPath.isEmpty()) throw FilesystemError(QStringLiteral("launch at log-in is not set up"));
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw FilesystemError(QStringLiteral("cannot create the folder of ") + path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry().toUtf8()) < 0 || !file.commit())
        throw FilesystemError(QStringLiteral("cannot write ") + path + QStringLiteral(" (") + file.errorString() + u')');
}

void LaunchAtLogin::disable() {
    QFile file(entryPath());
    if (file.exists() && !file.remove())
        throw FilesystemError(QStringLiteral("cannot remove ") + file.fileName() + QStringLiteral(" (") + file.errorString() + u')');
}

bool LaunchAtLogin::isEnabled() { return QFileInfo::exists(entryPath()); }

} // namespace zorbel
