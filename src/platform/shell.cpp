#include "platform/shell.h"

#include <QFileInfo>
#include <QProcess>

namespace zorbel {

bool Shell::openDirectory(const QString &folder) {
    // An absolute path keeps a folder named like an option or a URL from being read as one.
    const QString path = QFileInfo(folder).absoluteFilePath();
    return QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

} // namespace zorbel
