#pragma once

// The C++ side of the in-app browser screen (qml/screens/InAppBrowserScreen.qml), published to the
// QML module Zorbel.Web by web::install():
//   - InAppBrowser (singleton): the one persistent profile of the browser, kept under the program's
//     data folder in a folder of mode 0700, its user agents, the start-URL and Go rules, the
//     remembered last page, the capture of a site's cookies into CookieStore, and the clearing of
//     the profile (also when no browser was opened in this run);
//   - BrowserMessageSink (item type): the object the page scripts post to over the web channel;
//     it turns each message into a download request or a media URL (browser_page_scripts.h).
//
// The profile is created on first use. A profile folder that cannot be made is a start failure of
// the browser (the screen shows it with Retry).

#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>

#include <QtWebEngineQuick/qquickwebengineprofile.h>

namespace zorbel {

class BrowserMessageSink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Called by the bridge script in the page's isolated world.
    Q_INVOKABLE void postMessage(const QString &json);
signals:
    // name is empty when the link proposed none.
    void downloadRequested(const QString &url, const QString &name);
    void mediaSeen(const QString &url);
};

class InAppBrowser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString desktopUserAgent READ desktopUserAgent CONSTANT)
    Q_PROPERTY(QString mobileUserAgent READ mobileUserAgent CONSTANT)
    // The engine's helper process is not installed: the browser cannot start at all.
    Q_PROPERTY(bool engineMissing READ engineMissing CONSTANT)

public:
    static constexpr const char *kLastPageKey = "zorbel_last_browser_url";
    static constexpr const char *kStorageName = "zorbel-browser";
    static constexpr const char *kDesktopUserAgent =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
    static constexpr const char *kMobileUserAgent =
        "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
        "Safari/537.36";
    // The search page of the default home page's engine; Go sends other texts there as q.
    static constexpr const char *kSearchPath = "/search";

    static InAppBrowser &instance();

    QString desktopUserAgent() const { return QString::fromLatin1(kDesktopUserAgent); }
    QString mobileUserAgent() const { return QString::fromLatin1(kMobileUserAgent); }
    Q_INVOKABLE QString userAgent(bool desktop) const { return desktop ? desktopUserAgent() : mobileUserAgent(); }

    bool engineMissing() const;
    // Where the helper process is looked for (QTWEBENGINEPROCESS_PATH, else Qt's libexec folder).
    static QString helperProcessPath();
    // Tests: look for the helper there instead ("" for the usual places).
    void setHelperPathForTests(const QString &path) { _helperPath = path; }

    // The profile, created with its folder on first use; null when the folder cannot be made
    // (profileError then says why).
    Q_INVOKABLE QObject *profile();
    Q_INVOKABLE QString profileError() const { return _profileError; }
    QQuickWebEngineProfile *webProfile();

    // The page the screen starts at: an explicit http(s) start URL; else the remembered last page
    // when rememberLast and one is stored; else the home page. A start URL of another scheme is
    // taken as none.
    Q_INVOKABLE QString startUrl(const QString &explicitUrl, const QString &homepage, bool rememberLast) const;
    Q_INVOKABLE bool hasExplicitUrl(const QString &explicitUrl) const;
    // What Go loads for the address bar's text ("" for nothing).
    Q_INVOKABLE QString goTarget(const QString &text) const;
    static QString goTarget(const QString &text, const QString &homepage);

    Q_INVOKABLE bool isWebUrl(const QString &url) const;
    Q_INVOKABLE bool isFileNavigation(const QString &url) const;

    // The remembered last page: the stored http(s) URL, or "".
    Q_INVOKABLE QString loadLastUrl() const;
    Q_INVOKABLE void saveLastUrl(const QString &url);
    // Keeps the cookies of the page at url as the Cookie header of url's site: those of the
    // profile's jar that a request to url carries (HttpOnly ones too), else cookieText, the page's
    // document.cookie.
    Q_INVOKABLE void captureCookies(const QString &url, const QVariant &cookieText);
    // The Cookie header the profile's jar gives a request to url; "" for none.
    QString cookieHeaderFor(const QString &url) const;

    // The scripts to add to every new view, in order: [{name, source}].
    Q_INVOKABLE QVariantList pageScripts() const;

    // Empties the profile's cookies and its HTTP cache, also when this run has not used it yet
    // (then from its files on disk), then calls finished.
    void clearProfile(std::function<void()> finished);

    // Tests: the folder that holds the profile (the data folder's "browser" by default), and a way
    // to let the current profile go (no view may use it any more).
    void setStorageRoot(const QString &folder) { _storageRoot = folder; }
    QString storageRoot() const;
    void dropProfile();
    bool hasProfile() const { return bool(_profile); }

private:
    InAppBrowser() = default;

    void _mirrorAdded(const QNetworkCookie &cookie);
    void _mirrorRemoved(const QNetworkCookie &cookie);

    QPointer<QQuickWebEngineProfile> _profile;
    // The profile's cookie jar as the engine reports it, in the order the cookies were first set.
    QList<QNetworkCookie> _cookies;
    QString _profileError;
    QString _storageRoot;
    QString _helperPath;
};

} // namespace zorbel
