#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorbel {

// The interface language, stored by member name.
enum class AppLang { ar, en, fr };

QString toString(AppLang lang);                               // "ar", "en", "fr"
std::optional<AppLang> appLangFromString(const QString &name); // by member name

// Announces a change of the interface language (S::setLanguage) so that screens read their texts
// again at once.
class LanguageNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed();
};

// Every text shown or reported to the user, in Arabic, English and French. One getter per key,
// read at the moment it is called: a change of language shows at the next read.
class S {
public:
    static AppLang _lang;

    // Sets the current language and announces it on notifier(). It announces even when the language
    // is unchanged, so that a language written straight into _lang earlier reaches the screens too.
    static void setLanguage(AppLang lang);
    static LanguageNotifier *notifier();

    // The text of a key in the current language; then the Arabic text; then the key itself.
    static QString _t(const QString &key);
    static QString _t(const char *key) { return _t(QString::fromLatin1(key)); }

    // All keys in table order.
    static const QStringList &keys();
    // The text of a key in one language, or a null string when that language lacks it.
    static QString textIn(AppLang lang, const QString &key);

#define ZORBEL_TEXT(key, en, fr, ar) static QString key() { return _t(#key); }
#include "l10n/texts.def"
#undef ZORBEL_TEXT

    static QString formatsCount(int n);
    static QString filesCount(int n);
    static QString browserExtConnected(int port);
    static QString browserExtApproveBody(const QString &browser);
    static QString errServerReturned(int status);
    static QString errConnectionDropped(const QString &received, const QString &total);
    static QString errNotEnoughSpace(const QString &size, const QString &free, const QString &folder);
    static QString errNotPlainFile(const QString &file);
    // The disk of `folder` is full (a write gave ENOSPC or EDQUOT).
    static QString errDiskFull(const QString &folder);
    static QString historyUnreadable(const QString &file, const QString &reason);
    static QString errSoundApart(const QString &reason);
    static QString errPlaylistTooLarge(const QString &size);
    static QString errSegmentTooLarge(const QString &size);
    static QString errPlaylistSegments(qint64 cap);
    static QString errPlaylistVariables(qint64 cap);
    static QString errPlaylistExpansion(qint64 cap);
    static QString retryProgress(int n, int max);
    static QString saveSettingsFailed(const QString &folder, const QString &reason);
    static QString saveHistoryFailed(const QString &folder, const QString &reason);

    // The guide's six sections (title, body): French for fr, English for en, Arabic otherwise.
    static QList<QPair<QString, QString>> guideSections();
};

// One language's texts by key.
using TextMap = QHash<QString, QString>;

// The lookup rule of S::_t: the text in the current language's map, else the Arabic text, else the
// key itself.
QString lookupText(const TextMap &current, const TextMap &arabic, const QString &key);

// The interface language of a locale name: one that, lower-cased, starts with "ar" gives ar, with
// "fr" fr, any other en; an empty name gives `whenUnknown`.
AppLang languageOfLocale(const QString &name, AppLang whenUnknown);

// Replaces the first occurrence of placeholder in text.
QString fillFirst(QString text, const QString &placeholder, const QString &value);

} // namespace zorbel
