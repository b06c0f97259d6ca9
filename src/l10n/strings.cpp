#include "l10n/strings.h"

#include <QHash>

namespace zorbel {

AppLang S::_lang = AppLang::ar;

namespace {

struct Entry {
    const char *key;
    const char *en;
    const char *fr;
    const char *ar;
};

constexpr Entry kTable[] = {
#define ZORBEL_TEXT(key, en, fr, ar) {#key, en, fr, ar},
#include "l10n/texts.def"
#undef ZORBEL_TEXT
};

struct Maps {
    QStringList keys;
    QHash<QString, QString> byLang[3];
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

std::optional<AppLang> appLangFromString(const QString &name) {
    if (name == QLatin1String("ar")) return AppLang::ar;
    if (name == QLatin1String("en")) return AppLang::en;
    if (name == QLatin1String("fr")) return AppLang::fr;
    return std::nullopt;
}

QString S::_t(const QString &key) {
    const auto &m = maps();
    auto it = m.byLang[int(_lang)].constFind(key);
    if (it != m.byLang[int(_lang)].constEnd()) return *it;
    it = m.byLang[int(AppLang::ar)].constFind(key);
    if (it != m.byLang[int(AppLang::ar)].constEnd()) return *it;
    return key;
}

const QStringList &S::keys() { return maps().keys; }

QString S::textIn(AppLang lang, const QString &key) { return maps().byLang[int(lang)].value(key); }

QString fillFirst(QString text, const QString &placeholder, const QString &value) {
    const int at = text.indexOf(placeholder);
    if (at >= 0) text.replace(at, placeholder.size(), value);
    return text;
}

QString S::formatsCount(int n) { return fillFirst(formatsCountFmt(), QStringLiteral("{n}"), QString::number(n)); }
QString S::filesCount(int n) { return fillFirst(filesCountFmt(), QStringLiteral("{n}"), QString::number(n)); }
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
QString S::retryProgress(int n, int max) {
    return retryingProgress() + QStringLiteral(" %1/%2...").arg(n).arg(max);
}

QList<QPair<QString, QString>> S::guideSections() {
    // English for now; the French and Arabic sections live beside them.
    static const QList<QPair<QString, QString>> en = {
        {QStringLiteral("Direct links"),
         QStringLiteral("Copy any file link (video, app, PDF, image…), paste it in the box at the top, then tap \"Fetch\". Choose and download.")},
        {QStringLiteral("Web & social video"),
         QStringLiteral("Paste a video link from a site that hosts video, pick the quality you want, then tap download.")},
        {QStringLiteral("Built-in browser"),
         QStringLiteral("Open the 🌐 button at the top and browse any site. Tap any file on the page to download it in Zorbel right "
                        "away. Public files need no sign-in — only log in inside the browser if a site requires an account.")},
        {QStringLiteral("Torrent"),
         QStringLiteral("Open the \"Torrents\" tab at the bottom and tap (+) to add a magnet link or a .torrent file.")},
        {QStringLiteral("Manage your downloads"),
         QStringLiteral("Pause and resume any download, rename a file, open its location, or use the filters to find your files fast.")},
        {QStringLiteral("Background & speed"),
         QStringLiteral("Downloads keep going while you are outside the app. Adjust the connections per download in Settings to boost speed.")},
    };
    return en;
}

} // namespace zorbel
