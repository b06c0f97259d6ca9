#include "platform/shell.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace zorbel {

namespace {

bool xdgOpen(const QString &target) {
    // An absolute path keeps a file named like an option or a URL from being read as one.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(target).absoluteFilePath()});
}

} // namespace

bool Shell::openDirectory(const QString &folder) { return xdgOpen(folder); }

bool Shell::openFolder(const QString &filePath) {
    const QFileInfo file(filePath);
    return xdgOpen(file.isDir() ? file.absoluteFilePath() : file.absolutePath());
}

bool Shell::isProgram(const QString &filePath) {
    static const QStringList endings = {".exe", ".msi", ".bat", ".cmd", ".ps1", ".scr", ".sh", ".run",
                                        ".bin", ".appimage", ".desktop", ".jar", ".py", ".pl"};
    const QString lower = filePath.toLower();
    for (const QString &ending : endings)
        if (lower.endsWith(ending)) return true;
    const QFileInfo file(filePath);
    return file.isFile() && file.isExecutable();
}

bool Shell::openFile(const QString &filePath) {
    if (isProgram(filePath)) return openFolder(filePath);
    return xdgOpen(filePath);
}

bool Shell::openWith(const QString &) { return false; }

} // namespace zorbel
