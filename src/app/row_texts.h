#pragma once

// Small texts the download and torrent rows show, worked out here so that the screens hold no rules
// of their own (the singleton RowTexts of the module Zorbel).

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>

namespace zorbel {

namespace rowtext {

// Local time as year-month-day hour:minute, each field but the year in two digits:
// "2025-03-07 09:05". An invalid time gives "".
QString formatDate(const QDateTime &when);
// The folder part of a path: the text before the last "/" when it holds one, else before the last
// backslash; the whole path when that separator is missing or comes first.
QString folderPartOf(const QString &path);
// The Type row of a task's properties: the kind word, " · " and the quality label, trimmed. The
// kind word: "Torrent" for a torrent task, "Direct download" for a plain file, "Audio Only" for an
// audio task, "YouTube" for a YouTube task, else the site's platform word; none leaves the quality
// label alone.
QString taskType(const QString &type, bool isDirect, bool isAudioOnly, const QString &platform,
                 const QString &qualityLabel);
// A percentage with one decimal and "%": "42.5%"; below 100 never "100.0%".
QString percent(double progress);
// The same with no decimals: "43%"; below 100 never "100%".
QString wholePercent(double progress);
// The text kept left to right as one piece inside a right-to-left (Arabic) line, where a number
// and its unit, "203.0 MB", would otherwise read "MB 203.0"; in other languages the text as it is.
// Bindings that show it read a text of S too, so they follow a change of language.
QString leftToRight(const QString &text);
// The update's download figures, received and expected in MB with one decimal: "1.5 / 12.0 MB".
QString updateFigures(qint64 received, qint64 total);

} // namespace rowtext

class RowTextsQml : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE QString formatDate(const QDateTime &when) const { return rowtext::formatDate(when); }
    Q_INVOKABLE QString folderPartOf(const QString &path) const { return rowtext::folderPartOf(path); }
    // task: a row of Provider.tasks (its "type", "info", "isAudioOnly" and "qualityLabel").
    Q_INVOKABLE QString taskType(const QVariantMap &task) const;
    Q_INVOKABLE QString percent(double progress) const { return rowtext::percent(progress); }
    Q_INVOKABLE QString wholePercent(double progress) const { return rowtext::wholePercent(progress); }
    Q_INVOKABLE QString leftToRight(const QString &text) const { return rowtext::leftToRight(text); }
    Q_INVOKABLE QString updateFigures(qint64 received, qint64 total) const { return rowtext::updateFigures(received, total); }
};

} // namespace zorbel
