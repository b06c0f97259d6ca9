/*
 * Builds the short texts of the download and torrent rows as free functions in rowtext, which keep
 * no state of their own. RowTextsQml::taskType takes the fields out of a task's map and passes
 * them to the rowtext function of the same name. Fixed words come from S, and leftToRight also
 * reads the current language there.
 */
#include "app/row_texts.h"

#include "core/format.h"
#include "l10n/strings.h"

namespace zorbel {

namespace rowtext {

QString formatDate(const QDateTime &when) {
    if (!when.isValid()) return {};
    const QDateTime local = when.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // Pads to two digits with zeros: 7 gives "07", 12 stays "12".
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(QString::number(d.year()), two(d.month()), two(d.day()), two(t.hour()), two(t.minute()));
}

QString folderPartOf(const QString &path) {
    // A "/" anywhere takes precedence, so a mixed path such as "C:\a/b.mp4" is cut at the "/" and
    // gives "C:\a".
    const QChar separator = path.contains(QLatin1Char('/')) ? QLatin1Char('/') : QLatin1Char('\\');
    const qsizetype at = path.lastIndexOf(separator);
    if (at <= 0) return path;
    return path.left(at);
}

QString taskType(const QString &type, bool isDirect, bool isAudioOnly, const QString &platform,
                 const QString &qualityLabel) {
    QString kind;
    // The order decides: a torrent is named so whatever its flags say, and a direct audio file
    // counts as direct, not as audio.
    if (type == QLatin1String("torrent")) kind = QStringLiteral("Torrent");
    else if (isDirect) kind = S::directDownload();
    else if (isAudioOnly) kind = S::tabAudioOnly();
    else if (type == QLatin1String("youtube")) kind = QStringLiteral("YouTube");
    else kind = platform;
    if (kind.isEmpty()) return qualityLabel.trimmed();
    // A direct file's quality label is itself "Direct download" (in the language of its start):
    // said once.
    if (isDirect && type != QLatin1String("torrent")) {
        // The label may have been made under another language than the current one, so it is
        // compared with the text of each. A language left out of this list would show the kind and
        // its label side by side.
        for (const AppLang lang : {AppLang::ar, AppLang::en, AppLang::fr})
            if (qualityLabel.trimmed() == S::textIn(lang, QStringLiteral("directDownload"))) return kind;
    }
    return (kind + QStringLiteral(" · ") + qualityLabel).trimmed();
}

QString percent(double progress) { return percentText(progress, 1); }

QString wholePercent(double progress) { return percentText(progress, 0); }

QString leftToRight(const QString &text) {
    if (S::_lang != AppLang::ar) return text;
    // A left-to-right isolate: its inside is laid out on its own and placed as one piece.
    return QChar(0x2066) + text + QChar(0x2069);
}

QString updateFigures(qint64 received, qint64 total) {
    return megabytesText(received) + QStringLiteral(" / ") + megabytesText(total) + QStringLiteral(" MB");
}

} // namespace rowtext

QString RowTextsQml::taskType(const QVariantMap &task) const {
    // A missing key gives an invalid QVariant, which converts to an empty map, "" or false. A task
    // without "info" is therefore treated as not direct and without a platform.
    const QVariantMap info = task.value(QStringLiteral("info")).toMap();
    return rowtext::taskType(task.value(QStringLiteral("type")).toString(),
                             info.value(QStringLiteral("isDirect")).toBool(),
                             task.value(QStringLiteral("isAudioOnly")).toBool(),
                             info.value(QStringLiteral("platform")).toString(),
                             task.value(QStringLiteral("qualityLabel")).toString());
}

} // namespace zorbel
