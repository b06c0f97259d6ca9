/*
 * Serves the pages and files that the browser's QML tests load, and lets those tests look at and
 * change the state behind the browser. The constructor sets up the routes; the tests load them and
 * then ask the server's log what was requested. Cookies and the remembered page live in
 * process-wide singletons, so they carry over from one test to the next until reset() clears them
 * along with the log. runLater() starts the test program again on the same profile folder, which
 * shows what outlives a process.
 */
#include "browser_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QCoreApplication>

#include <csignal>

#include "core/preferences.h"
#include "services/cookie_store.h"
#include "web/browser_session_wiring.h"
#include "web/in_app_browser.h"

namespace zorbel::test {

namespace {

// A file that cannot be opened gives the same empty result as an empty one, and the /page/ route
// answers 404 for both.
QByteArray page(const QString &name) {
    QFile file(QStringLiteral(BROWSER_PAGES_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

Response html(QByteArray body) { return Response::text(200, std::move(body), "text/html; charset=utf-8"); }

} // namespace

BrowserSupport::BrowserSupport() {
    _server.routePrefix(QStringLiteral("/page/"), [this](const Request &r) {
        // Drops the six characters of "/page/", so "/page/cookie.html" reads the file
        // "cookie.html".
        QByteArray body = page(r.path.mid(6));
        if (body.isEmpty()) return Response::text(404, "no such page");
        // Filled in at each request, because the other origin contains the port the server runs
        // on.
        body.replace("{{OTHER}}", otherOrigin().toUtf8());
        Response response = html(body);
        if (r.path == u"/page/cookie.html") response.header("Set-Cookie", "sid=abc123; Path=/; Max-Age=3600");
        return response;
    });
    // A signed-in site's page: the session cookie is the server's alone (HttpOnly), one more goes
    // over https only, and the page sets its own; the other site's name gets a session of its own.
    _server.routePrefix(QStringLiteral("/signin/"), [](const Request &r) {
        Response response = html(page(QStringLiteral("signin.html")));
        // One server answers under both names, so only the Host header tells which site the
        // browser believes it is on.
        const bool other = r.header("Host").startsWith("localhost");
        response.header("Set-Cookie", other ? "sid=other; Path=/signin; HttpOnly" : "sid=s3cret; Path=/signin; HttpOnly");
        response.header("Set-Cookie", "tls=1; Path=/signin; Secure");
        return response;
    });
    // Files and media the pages point to.
    _server.routePrefix(QStringLiteral("/files/"), [](const Request &r) {
        // A path that goes on past the file name is a page.
        if (r.path.endsWith(u'/')) return html("<!doctype html><title>folder</title><p>a folder page</p>");
        return Response::text(200, "PK-not-really", "application/zip");
    });
    _server.route(QStringLiteral("/get"), [](const Request &) { return html("<!doctype html><title>get</title><p>a page</p>"); });
    _server.routePrefix(QStringLiteral("/docs/"), [](const Request &) { return Response::text(200, "%PDF-1.4", "application/pdf"); });
    _server.routePrefix(QStringLiteral("/attach"), [](const Request &) {
        Response r = Response::text(200, "attached bytes", "application/octet-stream");
        r.header("Content-Disposition", "attachment; filename=\"report\"");
        return r;
    });
    // The playlist goes out under a generic type, so its Content-Type alone does not mark it as
    // media.
    _server.routePrefix(QStringLiteral("/media/"), [](const Request &) { return Response::text(200, "#EXTM3U\n", "application/octet-stream"); });
    _server.route(QStringLiteral("/never"), [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    _server.route(QStringLiteral("/echo"), [](const Request &r) {
        // Shows the cookies as the server received them, which includes HttpOnly ones that
        // document.cookie hides from a page's script.
        return html("<!doctype html><title>echo</title><pre id='cookie'>" + r.header("Cookie") + "</pre>");
    });
}

QString BrowserSupport::otherOrigin() const { return QStringLiteral("http://localhost:%1").arg(_server.port()); }

void BrowserSupport::reset() {
    CookieStore::instance().clearAll();
    Preferences::instance()->remove(QString::fromLatin1(InAppBrowser::kLastPageKey));
    web::connectBrowserSession();
    _server.clearRequests();
}

int BrowserSupport::requestCount(const QString &path) const { return int(_server.requestsFor(path).size()); }

QString BrowserSupport::lastHeader(const QString &path, const QString &name) const {
    const auto requests = _server.requestsFor(path);
    return requests.isEmpty() ? QString() : QString::fromUtf8(requests.last().header(name.toUtf8()));
}

QString BrowserSupport::storedCookie(const QString &url) const { return CookieStore::instance().forUrl(url).value_or(QString()); }

QString BrowserSupport::browserCookie(const QString &url) const { return InAppBrowser::instance().cookieHeaderFor(url); }

QString BrowserSupport::lastPage() const {
    return Preferences::instance()->getString(QString::fromLatin1(InAppBrowser::kLastPageKey)).value_or(QString());
}

void BrowserSupport::setLastPage(const QString &url) {
    Preferences::instance()->setString(QString::fromLatin1(InAppBrowser::kLastPageKey), url);
}

void BrowserSupport::setStorageRoot(const QString &folder) { InAppBrowser::instance().setStorageRoot(folder); }

// Making a folder below a plain file fails whatever the user's rights, so this works even for
// root, whom a read-only folder would not stop.
QString BrowserSupport::blockedStorageRoot() {
    const QString file = _temp.filePath(QStringLiteral("a-file"));
    QFile f(file);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
    return file + QStringLiteral("/browser");
}

int BrowserSupport::storageMode() const {
    // Qt keeps permissions as hex digits for owner, current user, group and others, not as octal.
    // A folder of mode 0700 owned by this user gives 0x7700, which is 30464 in QML.
    return int(QFileInfo(InAppBrowser::instance().storageRoot()).permissions() & 0x7777);
}

void BrowserSupport::dropProfile() { InAppBrowser::instance().dropProfile(); }

void BrowserSupport::setHelperPath(const QString &path) { InAppBrowser::instance().setHelperPathForTests(path); }

int BrowserSupport::runLater(const QString &step) {
    QProcess run;
    // The environment set on a QProcess replaces the inherited one, so the variable is added to a
    // full copy.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kRunProfileVariable), InAppBrowser::instance().storageRoot());
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-input"),
               QStringLiteral(QUICK_TEST_SOURCE_DIR), QStringLiteral("Runs::test_") + step});
    // Also false when the program could not be started, so that case ends in -1 as well as a run
    // longer than 60 s.
    if (!run.waitForFinished(60000)) {
        run.kill();
        run.waitForFinished();
        return -1;
    }
    // The exit code means something only after a normal exit; a crashed run gives -1.
    return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
}

// kill() takes 0 and negative numbers as process groups, 0 being the tests' own, so only a
// positive pid goes through. True means the signal was sent, and the process may take a moment
// longer to disappear.
bool BrowserSupport::killProcess(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0; }

bool BrowserSupport::hasProfile() const { return InAppBrowser::instance().hasProfile(); }

} // namespace zorbel::test
