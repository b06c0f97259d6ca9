/*
 * Cleans free text into a file name within two limits at once, UTF-16 units and UTF-8 bytes.
 */
#include "services/runs/task_names.h"

#include <QRegularExpression>

#include "core/file_names.h"

namespace zorbel::task_names {

qsizetype utf8Length(QStringView text) { return text.toUtf8().size(); }

QString cutAt(const QString &text, qsizetype maxUnits, qsizetype maxBytes) {
    qsizetype units = 0, bytes = 0;
    while (units < text.size()) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        const qsizetype size = utf8Length(QStringView(text).mid(units, width));
        // Checked before advancing, so a character that does not fit is left out whole: with
        // maxUnits 3, two letters and a surrogate pair are cut to the two letters.
        if (units + width > maxUnits || bytes + size > maxBytes) break;
        units += width;
        bytes += size;
    }
    return text.left(units);
}

QString sanitized(const QString &text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString name = text;
    name.replace(blanks, QStringLiteral(" "));
    // Trimming comes first so that outer blanks use up none of the limits.
    name = cutAt(name.trimmed(), kMaxNameChars, kMaxNameBytes);
    // The one file-name rule: no separators, NUL or control characters, never "." or "..".
    return file_names::safeName(name, kMaxNameBytes);
}

} // namespace zorbel::task_names
