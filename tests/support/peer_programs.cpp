#include "support/peer_programs.h"

#include <QStandardPaths>

namespace zorbel::test {

bool missingPeersFail() {
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

QString findPeerProgram(const QString &name) {
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty()) return onPath;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

QStringList missingPeerPrograms(const QStringList &names) {
    QStringList missing;
    for (const QString &name : names)
        if (findPeerProgram(name).isEmpty()) missing.append(name);
    return missing;
}

std::string missingPeerText(const QString &what) {
    std::string text = "not installed: " + what.toStdString() + " (scripts/setup.sh installs the test peers)";
    if (missingPeersFail()) text += "; CI is set, so a missing test peer fails the test";
    return text;
}

bool reportMissingPeer(const QString &what) {
    if (missingPeersFail()) ADD_FAILURE() << missingPeerText(what);
    return false;
}

} // namespace zorbel::test
