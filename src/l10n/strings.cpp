/*
 * Holds the interface texts and the current language. Macros expand two definition files into
 * constant tables, and maps() turns the text table into one hash per language on first use. The
 * getters go through _t(), which reads _lang at each call, so a new language takes effect at the
 * next read; setLanguage() also signals it. Texts with a number or a name fetch a template the
 * same way and fill its placeholders with fillFirst().
 */
#include "l10n/strings.h"

#include <array>

namespace zorbel {

AppLang S::_lang = AppLang::ar;

namespace {

// One row of the text table. The field order has to match the braces of ZORBEL_TEXT below: all
// fields are const char *, so a swap would compile and mix up the languages.
struct Entry {
    const char *key;
    const char *en;
    const char *fr;
    const char *ar;
};

// The class expands the same texts.def into its getters, so a getter and its row come from one
// entry.
constexpr Entry kTable[] = {
#define ZORBEL_TEXT(key, en, fr, ar) {#key, en, fr, ar},
#include "l10n/texts.def"
#undef ZORBEL_TEXT
};

struct GuideEntry {
    AppLang lang;
    const char *title;
    const char *body;
};

constexpr GuideEntry kGuide[] = {
#define ZORBEL_GUIDE(lang, title, body) {AppLang::lang, title, body},
#include "l10n/guide.def"
#undef ZORBEL_GUIDE
};

// The enumerator's number is the index into byLang, so the array has to grow with AppLang. The
// keys are listed apart because a hash does not keep the table order.
struct Maps {
    QStringList keys;
    TextMap byLang[3];
    Maps() {
        for (const Entry &e : kTable) {
            const QString key = QString::fromLatin1(e.key);
            keys << key;
            byLang[int(AppLang::ar)].insert(key, QString::fromUtf8(e.ar));
            byLang[int(AppLang::en)].insert(key, QString::fromUtf8(e.en));
            byLang[int(AppLang::fr)].insert(key, QString::fromUtf8(e.fr));
        }
    }
};

const Maps &maps() {
    static const Maps m;
    return m;
}

} // namespace

QString toString(AppLang lang) {
    switch (lang) {
    case AppLang::ar: return QStringLiteral("ar");
    case AppLang::en: return QStringLiteral("en");
    case AppLang::fr: return QStringLiteral("fr");
    }
    return QStringLiteral("ar");
}

// Exact and case-sensitive: "ar" is found, "AR" and "ar_EG" are not. Locale names go through
// languageOfLocale() instead.
std::optional<AppLang> appLangFromString(const QString &name) {
    if (name == QLatin1String("ar")) return AppLang::ar;
    if (name == QLatin1String("en")) return AppLang::en;
    if (name == QLatin1String("fr")) return AppLang::fr;
    return std::nullopt;
}

// Presence decides, not content: a key whose text is empty returns that empty text and does not
// fall back.
QString lookupText(const TextMap &current, const TextMap &arabic, const QString &key) {
    auto it = current.constFind(key);
    if (it != current.constEnd()) return *it;
    it = arabic.constFind(key);
    if (it != arabic.constEnd()) return *it;
    return key;
}

QString S::_t(const QString &key) {
    const auto &m = maps();
    return lookupText(m.byLang[int(_lang)], m.byLang[int(AppLang::ar)], key);
}

void S::setLanguage(AppLang lang) {
    // Set before the signal, so that a slot reading texts in response already gets the new
    // language.
    _lang = lang;
    emit notifier()->changed();
}

LanguageNotifier *S::notifier() {
    static LanguageNotifier instance;
    return &instance;
}

const QStringList &S::keys() { return maps().keys; }

QString S::textIn(AppLang lang, const QString &key) { return maps().byLang[int(lang)].value(key); }

AppLang languageOfLocale(const QString &name, AppLang whenUnknown) {
    if (name.isEmpty()) return whenUnknown;
    // Case is levelled first: "FR-ca" gives fr, "ar_EG" gives ar, "de_DE" gives en.
    const QString lower = name.toLower();
    if (lower.startsWith(QLatin1String("ar"))) return AppLang::ar;
    if (lower.startsWith(QLatin1String("fr"))) return AppLang::fr;
    return AppLang::en;
}

// The inserted value is not searched in this call, but a following call searches the whole result.
// With several placeholders, free text such as a path therefore has to go in last. A text without
// the placeholder comes back unchanged.
QString fillFirst(QString text, const QString &placeholder, const QString &value) {
    const int at = text.indexOf(placeholder);
    if (at >= 0) text.replace(at, placeholder.size(), value);
    return text;
}

QString S::formatsCount(int n) { return fillFirst(formatsCountFmt(), QStringLiteral("{n}"), QString::number(n)); }
QString S::filesCount(int n) {
    // Each language's plural forms. English: one, other. French: one for 1, the singular for 0.
    // Arabic: one and two in words, then by the last two digits: 3-10 the plural, 11-99 the
    // singular accusative, the rest (0, 100, 101, 102 ...) the singular.
    if (n == 1) return fileCountOne();
    QString text = filesCountFmt();
    if (_lang == AppLang::fr && n == 0) text = filesCountSingularFmt();
    if (_lang == AppLang::ar) {
        // The last two digits choose the form, while 2 is tested on n itself: 102 ends in 02 but
        // needs its number shown. 5 and 103 keep the plural, 11 and 111 take filesCountManyFmt(),
        // 100 and 102 the singular.
        const int rest = n % 100;
        if (n == 2) return fileCountTwo();
        if (rest >= 11 && rest <= 99) text = filesCountManyFmt();
        else if (rest < 3 || rest > 10) text = filesCountSingularFmt();
    }
    return fillFirst(text, QStringLiteral("{n}"), QString::number(n));
}
QString S::browserExtConnected(int port) {
    return fillFirst(browserExtConnectedFmt(), QStringLiteral("{n}"), QString::number(port));
}
QString S::browserExtApproveBody(const QString &browser) {
    return fillFirst(browserExtApproveBodyFmt(), QStringLiteral("{browser}"), browser);
}
QString S::errServerReturned(int status) {
    return fillFirst(errServerReturnedFmt(), QStringLiteral("{n}"), QString::number(status));
}
QString S::errConnectionDropped(const QString &received, const QString &total) {
    return fillFirst(fillFirst(errConnectionDroppedFmt(), QStringLiteral("{r}"), received), QStringLiteral("{t}"), total);
}
// The folder goes in last, so a folder named "{free}" is not taken for a placeholder.
QString S::errNotEnoughSpace(const QString &size, const QString &free, const QString &folder) {
    return fillFirst(fillFirst(fillFirst(errNotEnoughSpaceFmt(), QStringLiteral("{size}"), size), QStringLiteral("{free}"), free),
                     QStringLiteral("{folder}"), folder);
}
QString S::historyUnreadable(const QString &file, const QString &reason) {
    // The file goes in last: a name holding "{reason}" stays as it is.
    return fillFirst(fillFirst(historyUnreadableFmt(), QStringLiteral("{reason}"), reason), QStringLiteral("{file}"), file);
}
// Shares the torrentDiskFullFmt() text, so a change to that text shows here too.
QString S::errDiskFull(const QString &folder) { return fillFirst(torrentDiskFullFmt(), QStringLiteral("{folder}"), folder); }
QString S::errNotPlainFile(const QString &file) { return fillFirst(errNotPlainFileFmt(), QStringLiteral("{file}"), file); }
QString S::saveSettingsFailed(const QString &folder, const QString &reason) {
    // The folder goes in last: a name holding "{reason}" stays as it is.
    return fillFirst(fillFirst(saveSettingsFailedFmt(), QStringLiteral("{reason}"), reason), QStringLiteral("{folder}"), folder);
}
QString S::saveHistoryFailed(const QString &folder, const QString &reason) {
    // The folder goes in last: a name holding "{reason}" stays as it is.
    return fillFirst(fillFirst(saveHistoryFailedFmt(), QStringLiteral("{reason}"), reason), QStringLiteral("{folder}"), folder);
}
QString S::errSoundApart(const QString &reason) { return fillFirst(errSoundApartFmt(), QStringLiteral("{reason}"), reason); }
QString S::errPlaylistTooLarge(const QString &size) { return fillFirst(errPlaylistTooLargeFmt(), QStringLiteral("{size}"), size); }
QString S::errSegmentTooLarge(const QString &size) { return fillFirst(errSegmentTooLargeFmt(), QStringLiteral("{size}"), size); }
QString S::errPlaylistSegments(qint64 cap) {
    return fillFirst(errPlaylistSegmentsFmt(), QStringLiteral("{n}"), QString::number(cap));
}
QString S::errPlaylistVariables(qint64 cap) {
    return fillFirst(errPlaylistVariablesFmt(), QStringLiteral("{n}"), QString::number(cap));
}
QString S::errPlaylistExpansion(qint64 cap) {
    return fillFirst(errPlaylistExpansionFmt(), QStringLiteral("{n}"), QString::number(cap));
}
// The counter has the same form in each language: retryProgress(1, 3) adds " 1/3..." to the
// translated text.
QString S::retryProgress(int n, int max) {
    return retryingProgress() + QStringLiteral(" %1/%2...").arg(n).arg(max);
}

QList<QPair<QString, QString>> S::guideSections() {
    // Grouped and decoded once, on the first call; each list keeps the order of guide.def. The
    // language is chosen afterwards on each call, so a switch needs no rebuild.
    static const auto byLang = [] {
        std::array<QList<QPair<QString, QString>>, 3> lists;
        for (const GuideEntry &e : kGuide)
            lists[std::size_t(e.lang)].append({QString::fromUtf8(e.title), QString::fromUtf8(e.body)});
        return lists;
    }();
    switch (_lang) {
    case AppLang::fr: return byLang[std::size_t(AppLang::fr)];
    case AppLang::en: return byLang[std::size_t(AppLang::en)];
    case AppLang::ar: break;
    }
    return byLang[std::size_t(AppLang::ar)];
}

} // namespace zorbel
