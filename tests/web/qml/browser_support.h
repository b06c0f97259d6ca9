#pragma once

// The browser tests' own singleton BrowserSupport (module ZorbelTest): a loopback server with the
// test pages of pages/ under /page/ and the files and media they point to, what the server saw,
// the cookie store and the remembered page, and the folder of the browser's profile.

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include "support/test_http_server.h"

namespace zorbel::test {

class BrowserSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString origin READ origin CONSTANT)
    // The same server under another site's name (localhost).
    Q_PROPERTY(QString otherOrigin READ otherOrigin CONSTANT)

public:
    static constexpr const char *kRunProfileVariable = "ZORBEL_BROWSER_TEST_PROFILE";

    BrowserSupport();

    QString origin() const { return _server.origin(); }
    QString otherOrigin() const;

    // The cookie store empty, no remembered page, the session's clearing on the real profile, the
    // server's requests forgotten, the profile in the temporary folder.
    Q_INVOKABLE void reset();
    Q_INVOKABLE int requestCount(const QString &path) const;
    // The header of the last request for the path ("" when none).
    Q_INVOKABLE QString lastHeader(const QString &path, const QString &name) const;
    // The Cookie header the store keeps for the URL's site ("" for none).
    Q_INVOKABLE QString storedCookie(const QString &url) const;
    // The Cookie header the browser profile's jar gives a request to the URL ("" for none).
    Q_INVOKABLE QString browserCookie(const QString &url) const;
    Q_INVOKABLE QString lastPage() const;
    Q_INVOKABLE void setLastPage(const QString &url);
    // The profile's folder; a path under a plain file cannot be made.
    Q_INVOKABLE void setStorageRoot(const QString &folder);
    Q_INVOKABLE QString blockedStorageRoot();
    Q_INVOKABLE QString defaultStorageRoot() const { return _temp.filePath(QStringLiteral("profile")); }
    Q_INVOKABLE QString laterRunsStorageRoot() const { return _temp.filePath(QStringLiteral("runs-profile")); }
    Q_INVOKABLE int storageMode() const;
    // Lets the current profile go, as at the end of a run (no view may use it any more).
    Q_INVOKABLE void dropProfile();
    Q_INVOKABLE bool hasProfile() const;
    // Ends a process at once (the engine's page process, as a crash would).
    Q_INVOKABLE bool killProcess(qint64 pid);
    // The engine's helper process looked for there ("" for its real place).
    Q_INVOKABLE void setHelperPath(const QString &path);
    // A later run of the program, as a new process of these tests: the test function
    // "Runs::test_<step>" on this run's profile. Gives its exit status (0: it passed).
    Q_INVOKABLE int runLater(const QString &step);
    // Inside such a run: its step ("" in the tests' own run).
    Q_INVOKABLE bool inLaterRun() const { return qEnvironmentVariableIsSet(kRunProfileVariable); }

private:
    QTemporaryDir _temp;
    TestHttpServer _server;
};

} // namespace zorbel::test
