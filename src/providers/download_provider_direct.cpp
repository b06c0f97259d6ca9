#include "providers/download_provider.h"

#include <QDir>
#include <QRegularExpression>

namespace zorbel {

// Filled in with this area's behaviour; these bodies only keep the program linkable.

QCoro::Task<void> DownloadProvider::_runDirectDownload(std::shared_ptr<DownloadTask>) { co_return; }
QCoro::Task<void> DownloadProvider::_onDownloadComplete(std::shared_ptr<DownloadTask>) { co_return; }
QCoro::Task<std::optional<std::pair<QString, QString>>> DownloadProvider::_categorizeFile(QString, QString) { co_return std::optional<std::pair<QString, QString>>{}; }
QString DownloadProvider::_categoryFor(const QString &) { return {}; }
QString DownloadProvider::_sanitize(const QString &text) {
    QString name = text;
    for (const QChar forbidden : QStringLiteral("<>:\"/\\|?*")) name.replace(forbidden, QLatin1Char('_'));
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    name.replace(blanks, QStringLiteral(" "));
    name = name.trimmed();
    return name.left(120);
}

QString DownloadProvider::_taskOutputPath(const DownloadTask &task) const {
    QString name = _sanitize(task.customName.value_or(task.info.title));
    const QString ext = task.info.formats.isEmpty() ? QString() : task.info.formats.first().ext;
    if (!ext.isEmpty() && !name.endsWith(QLatin1Char('.') + ext, Qt::CaseInsensitive)) name += QLatin1Char('.') + ext;
    return QDir(task.outputDir).filePath(name);
}

} // namespace zorbel
