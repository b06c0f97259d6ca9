#include "desktop/protocol_registrar.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zorbel {

namespace {

// One Exec argument: quoted, with the characters the Desktop Entry Specification reserves inside
// quotes escaped, then the string-value escapes of the file itself, and "%" doubled.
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

// Makes the entry the user's default for magnet links and torrent files (the user's mimeapps.list).
void makeDefault() {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty()) throw std::runtime_error("xdg-mime not found");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, {QStringLiteral("default"), QFileInfo(ProtocolRegistrar::entryPath()).fileName(),
                         QStringLiteral("x-scheme-handler/magnet"), QStringLiteral("application/x-bittorrent")});
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        throw std::runtime_error("xdg-mime did not finish");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("xdg-mime failed: " + process.readAll().trimmed().toStdString());
}

} // namespace

QString ProtocolRegistrar::entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications/zorbel.desktop");
}

QString ProtocolRegistrar::desktopEntry(const QString &executable) {
    QString e;
    e += QStringLiteral("[Desktop Entry]\n");
    e += QStringLiteral("Type=Application\n");
    e += QStringLiteral("Name=Zorbel\n");
    e += QStringLiteral("Exec=") + execArgument(executable) + QStringLiteral(" %u\n");
    e += QStringLiteral("Terminal=false\n");
    e += QStringLiteral("Categories=Network;FileTransfer;\n");
    e += QStringLiteral("MimeType=x-scheme-handler/magnet;application/x-bittorrent;\n");
    return e;
}

void ProtocolRegistrar::registerAll() {
    try {
        const QString path = entryPath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) throw std::runtime_error("cannot create the applications folder");
        file_io::replaceFile(path, desktopEntry(QCoreApplication::applicationFilePath()).toUtf8());
        makeDefault();
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("ProtocolRegistrar: ") + QString::fromUtf8(e.what());
    }
}

} // namespace zorbel
