/*
 * Owns the browser's one persistent web profile, keeps a mirror of its cookie jar, and answers the
 * screen's questions about URLs, scripts and the remembered page. webProfile makes the private
 * folders, sets up the profile and subscribes to its cookie store; from then on the store's
 * signals keep _cookies current, and cookieHeaderFor and captureCookies read that copy.
 * dropProfile and clearProfile must empty the mirror too, or it would describe a jar that is gone.
 * BrowserMessageSink stands apart and turns posted page messages into signals.
 */
#include "web/in_app_browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWebEngineCookieStore>

#include <QtWebEngineQuick/qquickwebengineprofile.h>

#include "core/preferences.h"
#include "services/cookie_store.h"
#include "web/cookie_match.h"
#include "web/browser_page_scripts.h"

namespace zorbel {

namespace {

// The engine of the default home page (SettingsStore::defaultBrowserHomepage).
constexpr const char *kSearchOrigin = "https://search.brave.com";

// Makes the folder (and its parents) and closes it to other users.
bool makePrivateFolder(const QString &path) {
    if (!QDir().mkpath(path)) return false;
    // Applies to a folder that already exists too. Parents that mkpath had to make keep their
    // default permissions.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

void BrowserMessageSink::postMessage(const QString &json) {
    const auto message = browser::handleMessage(json);
    // A rejected message is dropped without an answer, so the page cannot tell it from an accepted
    // one.
    if (!message) return;
    if (message->kind == browser::BrowserMessage::Kind::download)
        emit downloadRequested(message->url, message->name.value_or(QString()));
    else
        emit mediaSeen(message->url);
}

InAppBrowser &InAppBrowser::instance() {
    static InAppBrowser *browser = new InAppBrowser; // lives as long as the process
    return *browser;
}

QString InAppBrowser::helperProcessPath() {
    const QByteArray fromEnv = qgetenv("QTWEBENGINEPROCESS_PATH");
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
}

bool InAppBrowser::engineMissing() const {
    const QFileInfo helper(_helperPath.isEmpty() ? helperProcessPath() : _helperPath);
    return !helper.isFile() || !helper.isExecutable();
}

QString InAppBrowser::storageRoot() const {
    if (!_storageRoot.isEmpty()) return _storageRoot;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/browser");
}

QQuickWebEngineProfile *InAppBrowser::webProfile() {
    if (_profile) return _profile;
    const QString root = storageRoot();
    const QString storage = root + QStringLiteral("/storage");
    const QString cache = root + QStringLiteral("/cache");
    // A failure leaves _profile null, so a later call tries again from the start; the error text
    // is cleared once the folders are there.
    if (!makePrivateFolder(root) || !makePrivateFolder(storage) || !makePrivateFolder(cache)) {
        _profileError = QStringLiteral("The browser's profile folder could not be made: ") + QDir::toNativeSeparators(root);
        return nullptr;
    }
    _profileError.clear();
    auto *profile = new QQuickWebEngineProfile(QCoreApplication::instance());
    profile->setStorageName(QString::fromLatin1(kStorageName));
    profile->setOffTheRecord(false);
    profile->setPersistentStoragePath(storage);
    profile->setCachePath(cache);
    profile->setHttpCacheType(QQuickWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::AllowPersistentCookies);
    profile->setHttpUserAgent(mobileUserAgent());
    _profile = profile;
    // The mirror of the jar: what the engine reads from disk, then every change pages make.
    _cookies.clear();
    QWebEngineCookieStore *store = profile->cookieStore();
    // Connected before loadAllCookies so that the cookies it reports are not missed. The profile
    // is the context object, so the connections end with it.
    connect(store, &QWebEngineCookieStore::cookieAdded, profile, [this](const QNetworkCookie &c) { _mirrorAdded(c); });
    connect(store, &QWebEngineCookieStore::cookieRemoved, profile, [this](const QNetworkCookie &c) { _mirrorRemoved(c); });
    // Loading is asynchronous: the cookies arrive later through cookieAdded, and until then the
    // mirror may be empty.
    store->loadAllCookies();
    return profile;
}

QObject *InAppBrowser::profile() { return webProfile(); }

void InAppBrowser::dropProfile() {
    // Only the object goes; its files stay on disk, and the next webProfile call reads the jar
    // from them.
    if (_profile) delete _profile.data();
    _profile = nullptr;
    _cookies.clear();
}

// Two cookies are the same entry when name, domain and path agree. The new one replaces the old in
// place, so the order of the jar, and of the Cookie header, does not change.
void InAppBrowser::_mirrorAdded(const QNetworkCookie &cookie) {
    for (QNetworkCookie &c : _cookies) {
        if (!c.hasSameIdentifier(cookie)) continue;
        c = cookie;
        return;
    }
    _cookies.append(cookie);
}

void InAppBrowser::_mirrorRemoved(const QNetworkCookie &cookie) {
    // Only the very cookie: an overwrite that is reported after the new one keeps the new one.
    _cookies.removeIf([&](const QNetworkCookie &c) { return c.hasSameIdentifier(cookie) && c.value() == cookie.value(); });
}

QString InAppBrowser::cookieHeaderFor(const QString &url) const { return web::cookieHeader(web::cookiesFor(_cookies, QUrl(url))); }

bool InAppBrowser::hasExplicitUrl(const QString &explicitUrl) const { return isWebUrl(explicitUrl.trimmed()); }

QString InAppBrowser::startUrl(const QString &explicitUrl, const QString &homepage, bool rememberLast) const {
    if (hasExplicitUrl(explicitUrl)) return explicitUrl.trimmed();
    if (rememberLast) {
        const QString last = loadLastUrl();
        if (!last.isEmpty()) return last;
    }
    return homepage;
}

QString InAppBrowser::goTarget(const QString &text) const { return goTarget(text, QString::fromLatin1(kSearchOrigin)); }

QString InAppBrowser::goTarget(const QString &text, const QString &searchOrigin) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return {};
    if (t.startsWith(u"http://") || t.startsWith(u"https://")) return t;
    const bool blank = std::any_of(t.begin(), t.end(), [](QChar c) { return c.isSpace(); });
    if (t.contains(u'.') && !blank) return QStringLiteral("https://") + t;
    // The characters left unescaped match JavaScript's encodeURIComponent; "&" and "#" are
    // escaped, so they stay inside q.
    return searchOrigin + QLatin1String(kSearchPath) + QStringLiteral("?q=") +
           QString::fromLatin1(QUrl::toPercentEncoding(t, "-_.!~*'()"));
}

bool InAppBrowser::isWebUrl(const QString &url) const { return browser::isWebUrl(url); }

bool InAppBrowser::isFileNavigation(const QString &url) const { return browser::isFileNavigation(url); }

QString InAppBrowser::loadLastUrl() const {
    try {
        const auto prefs = Preferences::instance();
        if (!prefs) return {};
        const auto stored = prefs->getString(QString::fromLatin1(kLastPageKey));
        // saveLastUrl applies the same two tests, so what it stores is accepted here. Other stored
        // text counts as no remembered page.
        if (!stored || !stored->startsWith(u"http") || !browser::isWebUrl(*stored)) return {};
        return *stored;
    } catch (...) {
        return {};
    }
}

void InAppBrowser::saveLastUrl(const QString &url) {
    if (url.isEmpty() || !url.startsWith(u"http") || !browser::isWebUrl(url)) return;
    try {
        const auto prefs = Preferences::instance();
        if (!prefs) return;
        prefs->setString(QString::fromLatin1(kLastPageKey), url);
        prefs->flush();
    } catch (...) {
    }
}

void InAppBrowser::captureCookies(const QString &url, const QVariant &cookieText) {
    if (url.isEmpty()) return;
    QString text = cookieHeaderFor(url);
    if (text.isEmpty()) {
        // A script result that is not a string ends here and leaves CookieStore as it was.
        if (cookieText.typeId() != QMetaType::QString) return;
        text = cookieText.toString().trimmed();
        if (text.isEmpty() || text == u"null") return;
    }
    try {
        CookieStore::instance().setForUrl(url, text);
    } catch (...) {
    }
}

QVariantList InAppBrowser::pageScripts() const {
    const auto entry = [](const char *name, const QString &source) {
        return QVariantMap{{QStringLiteral("name"), QString::fromLatin1(name)}, {QStringLiteral("source"), source}};
    };
    // The channel library must come before the bridge, which constructs QWebChannel as soon as it
    // runs.
    return {entry("zorbel-webchannel", browser::webChannelScript()), entry("zorbel-bridge", browser::bridgeScript()),
            entry("zorbel-sniff", browser::sniffScript()), entry("zorbel-click", browser::_downloadClickJs())};
}

void InAppBrowser::clearProfile(std::function<void()> finished) {
    // Emptied at once, since the engine deletes its cookies asynchronously and a header built
    // meanwhile would still carry them.
    _cookies.clear();
    if (_profile) {
        // In use in this run: the engine empties its jar and its cache.
        _profile->cookieStore()->deleteAllCookies();
        _profile->clearHttpCache();
    } else {
        // Not opened in this run: nothing holds the files, so the jar and the cache that earlier
        // runs left go from the disk at once (asking a profile made just for this would answer
        // before its jar is even read, and a run that ends soon after would keep the cookies).
        const QString root = storageRoot();
        // remove() on a missing file just returns false, so a profile that was never opened needs
        // no check.
        for (const char *name : {"/storage/Cookies", "/storage/Cookies-journal"}) QFile::remove(root + QLatin1String(name));
        const QString cache = root + QStringLiteral("/cache");
        if (QFileInfo::exists(cache)) {
            QDir(cache).removeRecursively();
            makePrivateFolder(cache);
        }
    }
    // In both branches finished runs on a later turn of the event loop, not before clearProfile
    // returns. The application is the context object, so the call is dropped if it is destroyed
    // first. An empty function is allowed.
    QTimer::singleShot(0, QCoreApplication::instance(), [finished = std::move(finished)] {
        if (finished) finished();
    });
}

} // namespace zorbel
