/*
 * Writes, removes and looks for the program's autostart entry. setup() stores the name and path in
 * one process-wide record, and enable() depends on it: it checks both values, builds the text
 * through entry() and execArgument(), then puts it at entryPath(). disable() and isEnabled() need
 * just the file's path, so they work before setup() as well.
 */
#include "platform/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/file_io.h"
#include "core/app_error.h"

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

// A value that cannot be one line of the entry; changing it instead would start another program.
bool holdsControl(const QString &text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

} // namespace

void LaunchAtLogin::setup(const QString &appName, const QString &appPath) {
    names().appName = appName;
    names().appPath = appPath;
}

QString LaunchAtLogin::appName() { return names().appName; }
QString LaunchAtLogin::appPath() { return names().appPath; }

QString LaunchAtLogin::entryPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG Base Directory rules: a relative path is invalid and is ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart/zorbel.desktop"));
}

// Two layers of escaping, and their order matters: the quoted argument comes first, then the
// string value of the file, which doubles the backslashes the first layer added. So /opt/a$b
// becomes "/opt/a\$b" and then "/opt/a\\$b", and a single backslash in the path ends up as four.
QString LaunchAtLogin::execArgument(const QString &path) {
    QString quoted;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return quoted;
}

QString LaunchAtLogin::entry() {
    QString e;
    e += QStringLiteral("[Desktop Entry]\n");
    e += QStringLiteral("Type=Application\n");
    e += QStringLiteral("Name=") + names().appName + u'\n';
    e += QStringLiteral("Exec=") + execArgument(names().appPath) + u'\n';
    e += QStringLiteral("Terminal=false\n");
    e += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return e;
}

void LaunchAtLogin::enable() {
    if (names().appPath.isEmpty()) throw FilesystemError(QStringLiteral("launch at log-in is not set up"));
    // Has to run before entry() is written: a line break inside a value would end its line and
    // start another key.
    if (holdsControl(names().appPath) || holdsControl(names().appName))
        throw FilesystemError(QStringLiteral("the program's name or path cannot be written into an autostart entry"));
    const QString path = entryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) throw FilesystemError(QStringLiteral("cannot create ") + folder);
    file_io::replaceFile(path, entry().toUtf8());
}

void LaunchAtLogin::disable() {
    QFile file(entryPath());
    // Tested first because remove() also fails for a missing file, which counts as success here.
    if (file.exists() && !file.remove())
        throw FilesystemError(QStringLiteral("cannot remove ") + file.fileName() + QStringLiteral(" (") + file.errorString() + u')');
}

// Goes by the file's presence; its contents are not read.
bool LaunchAtLogin::isEnabled() { return QFileInfo::exists(entryPath()); }

} // namespace zorbel
