#pragma once

// The one rule that turns a title, a custom name or a stream's extension into a file name of a
// task. The provider names its tasks' files with it; a YouTube run cleans its stream's extension
// with it.

#include <QString>
#include <QStringView>

namespace zorbel::task_names {

// A file name may hold at most 255 bytes. The longest suffix a part file adds to a task's name is
// ".download.meta" (".combined.part" is as long), so a task's name keeps within 241 bytes.
constexpr qsizetype kMaxNameBytes = 255 - 14;
constexpr qsizetype kMaxNameChars = 120;

qsizetype utf8Length(QStringView text);

// The longest start of `text` that has at most `maxUnits` UTF-16 units and `maxBytes` UTF-8 bytes,
// never ending inside a surrogate pair.
QString cutAt(const QString &text, qsizetype maxUnits, qsizetype maxBytes);

// A title or name cleaned into a file name: blanks folded, cut to the limits, no separators, NUL
// or control characters, never "." or "..".
QString sanitized(const QString &text);

} // namespace zorbel::task_names
