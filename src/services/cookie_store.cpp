#include "services/cookie_store.h"

#include <QDebug>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>

#include "core/json.h"
#include "core/preferences.h"

namespace zorbel {

namespace {

// Second-level labels under which a country code top-level domain registers names
// ("co.uk", "com.au", "ac.jp"...).
bool isGenericSecondLevel(const QString &label) {
    static const QStringList labels{QStringLiteral("co"),  QStringLiteral("com"), QStringLiteral("net"),
                                    QStringLiteral("org"), QStringLiteral("gov"), QStringLiteral("edu"),
                                    QStringLiteral("ac"),  QStringLiteral("or"),  QStringLiteral("ne"),
                                    QStringLiteral("go"),  QStringLiteral("mil"), QStringLiteral("nom")};
    return labels.contains(label);
}

} // namespace

CookieStore &CookieStore::instance() {
    static CookieStore store;
    return store;
}

QString CookieStore::rootDomain(const QString &host) {
    QString h = host.toLower();
    while (h.endsWith(u'.')) h.chop(1);
    if (h.isEmpty() || !QHostAddress(h).isNull() || h.startsWith(u'[')) return h;
    const QStringList labels = h.split(u'.', Qt::SkipEmptyParts);
    if (labels.size() <= 2) return labels.join(u'.');
    const QString tld = labels.last();
    const QString second = labels.at(labels.size() - 2);
    const int keep = (tld.size() == 2 && isGenericSecondLevel(second)) ? 3 : 2;
    return labels.mid(labels.size() - keep).join(u'.');
}

QCoro::Task<void> CookieStore::load() {
    const auto stored = Preferences::instance()->getString(QLatin1String(kPrefsKey));
    if (!stored) co_return;
    Json doc;
    try {
        doc = json::parse(stored->toUtf8());
    } catch (const std::exception &) {
        co_return;
    }
    if (!doc.is_object()) co_return;
    QHash<QString, QString> loaded;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) co_return;
        loaded.insert(QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
    }
    _cookies = std::move(loaded);
}

std::optional<QString> CookieStore::forUrl(const QString &url) const {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    const auto it = _cookies.constFind(rootDomain(parsed.host()));
    if (it == _cookies.constEnd()) return std::nullopt;
    return *it;
}

void CookieStore::setForUrl(const QString &url, const QString &cookie) {
    const QString header = cookie.trimmed();
    if (header.isEmpty()) return;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return;
    const QString domain = rootDomain(parsed.host());
    _cookies.insert(domain, header);
    write();
    qDebug().noquote() << QStringLiteral("CookieStore: saved cookies for ") + domain;
}

void CookieStore::clearAll() {
    _cookies.clear();
    write();
}

void CookieStore::write() {
    Json doc = Json::object();
    QStringList domains = _cookies.keys();
    domains.sort();
    for (const QString &d : domains) doc[d.toStdString()] = _cookies.value(d).toStdString();
    auto prefs = Preferences::instance();
    prefs->setString(QLatin1String(kPrefsKey), QString::fromUtf8(json::dump(doc)));
    prefs->flush();
}

} // namespace zorbel
