#pragma once

// The update check: the product site's manifest "latest.json" read and compared with the running
// version. The site is reached over https only, at the build setting ZORBEL_SITE_URL, or at the
// environment variable of that name when it is set (tests point it at a server of their own).

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"
#include "core/json.h"

#include <array>

namespace zorbel {

// The installer of an update.
struct UpdateFile {
    QString url;    // not empty
    qint64 size;    // bytes; 0 when the manifest does not state it as an integer
    QString sha256; // 64 characters, lower case
};

// A newer version than the running one.
struct UpdateInfo {
    QString version;                 // as the manifest states it, trimmed
    QString url;                     // the download page, in the interface's language
    std::optional<UpdateFile> setup; // the installer, when the manifest names a usable one
};

class UpdateChecker {
public:
    // Asks the site for its manifest (6 s for the whole request). An UpdateInfo when it states a
    // newer version than the running one; none on every failure.
    static QCoro::Task<std::optional<UpdateInfo>> check();

    // The site's root with "/ar/", "/" or "/fr/" for the interface language.
    static QString siteUrl();
    // The site's root, without a final "/" (the build setting, or what a test set).
    static QString siteRoot();
    static void setSiteRootForTesting(const QString &root);
    // The running program's version (what check() compares with); tests set another.
    static QString runningVersion();
    static void setRunningVersionForTesting(const QString &version);

    // The manifest rules: none when it names no update (whatever the versions); `running` is
    // compared with "latest".
    static std::optional<UpdateInfo> fromManifest(const Json &manifest, const QString &running);
    // The first three numbers of a version ("1.2.3-beta+7" → 1, 2, 3; a piece that is not a
    // number counts as 0).
    static std::array<qint64, 3> _parts(const QString &version);
    static bool _isNewer(const QString &candidate, const QString &running);
    static QString _localizedUrl(const QString &url);

    // GET over https only: redirects (at most 5) are followed here, and one to any other scheme
    // fails the request.
    static QCoro::Task<HttpResponse> _httpsGet(std::shared_ptr<HttpClient> client, QUrl url);
};

} // namespace zorbel
