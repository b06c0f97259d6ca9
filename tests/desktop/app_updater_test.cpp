// The update check and the updater against a local https site: the manifest rules, the version
// order, and every way the installer download can end.

#include "desktop/app_updater.h"
#include "desktop/update_checker.h"

#include "core/clock.h"
#include "l10n/strings.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/test_http_server.h"
#include "support/tls_front.h"
#include "support/virtual_time.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// The text is copied into a QByteArray and parsed before the call returns, so a caller may pass
// the c_str() of a temporary std::string.
Json manifest(const char *text) { return json::parse(QByteArray(text)); }

// The digest in the form the manifest carries it: 32 bytes become 64 lower-case hex digits.
QString sha256(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

TEST(UpdateChecker, VersionsCompareByTheirFirstThreeNumbers) {
    struct Case {
        const char *candidate;
        const char *running;
        bool newer;
    };
    // The numbers compare as numbers, so 1.10.0 is above 1.9.3 although it sorts below it as text.
    // Suffixes after - or + and a fourth number decide nothing. The two v1.2.3 rows pin a part
    // that is no number to 0: the version counts as 0.2.3, not above 0.2.3 but above 0.2.2. The
    // last row has a number too large for 64 bits, which must not come out as an update.
    for (const Case c : {Case{"1.10.0", "1.9.3", true}, Case{"2.0.0-beta", "2.0.0", false}, Case{"1.2", "1.2.0", false},
                         Case{"1.2.3.4", "1.2.3", false}, Case{"v1.2.3", "0.2.3", false}, Case{"v1.2.3", "0.2.2", true},
                         Case{"1.0.1+build7", "1.0.0", true}, Case{"99999999999999999999.0", "1.0", false}}) {
        EXPECT_EQ(UpdateChecker::_isNewer(q(c.candidate), q(c.running)), c.newer) << c.candidate << " vs " << c.running;
    }
}

TEST(UpdateChecker, TheManifestRules) {
    UpdateChecker::setSiteRootForTesting(q("https://site.example"));
    const QString sha(64, u'a');
    // The blank before the URL and the upper-case digest are deliberate: the expectations below
    // hold only if the URL is trimmed and the 64 A's are turned into the 64 a's of `sha`.
    const std::string setup = R"("files":{"setup":{"url":" https://site.example/z.deb ","sha256":")" + std::string(64, 'A') + R"(","size":5}})";
    // A full entry: the digest compared lower-cased, the URL trimmed.
    auto info = UpdateChecker::fromManifest(manifest((R"({"windows":{"latest":" 1.1.0 ",)" + setup + "}}").c_str()), q("1.0.0"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, q("1.1.0"));
    // The manifest names no page of its own, so the address is built from the site root, which was
    // set above without a closing slash.
    EXPECT_EQ(info->url, q("https://site.example/apps/zorbel/"));
    ASSERT_TRUE(info->setup);
    EXPECT_EQ(info->setup->url, q("https://site.example/z.deb"));
    EXPECT_EQ(info->setup->sha256, sha);
    EXPECT_EQ(info->setup->size, 5);

    struct Case {
        const char *what;
        const char *json;
        // none: no update is reported at all. noSetup: the update is reported, but without an
        // installer. setupSize0: the installer is kept and its size counts as unknown, which is 0.
        enum { none, noSetup, setupSize0 } outcome;
    };
    // The rows separate two grades of bad input. A wrong type for `latest` or for either url
    // rejects the whole manifest, while an absent setup, url or usable digest costs only the
    // installer. A size that is not a whole JSON number costs neither; it just becomes 0.
    for (const Case c : {
             Case{"a 63-character digest", R"({"windows":{"latest":"2","files":{"setup":{"url":"https://a/z.deb","sha256":"abc"}}}})", Case::noSetup},
             Case{"no setup", R"({"windows":{"latest":"2","files":{}}})", Case::noSetup},
             Case{"a setup without url", R"({"windows":{"latest":"2","files":{"setup":{"sha256":"x"}}}})", Case::noSetup},
             Case{"a real size", R"({"windows":{"latest":"2","files":{"setup":{"url":"https://a/z.deb","sha256":"SHA","size":1.5}}}})", Case::setupSize0},
             Case{"a text size", R"({"windows":{"latest":"2","files":{"setup":{"url":"https://a/z.deb","sha256":"SHA","size":"5"}}}})", Case::setupSize0},
             Case{"a non-text latest", R"({"windows":{"latest":2}})", Case::none},
             Case{"an empty latest", R"({"windows":{"latest":"  "}})", Case::none},
             Case{"a non-text url", R"({"windows":{"latest":"2","url":5}})", Case::none},
             Case{"a non-text installer url", R"({"windows":{"latest":"2","files":{"setup":{"url":5,"sha256":"SHA"}}}})", Case::none},
             Case{"no windows", R"({"linux":{"latest":"2"}})", Case::none},
             Case{"not newer", R"({"windows":{"latest":"1.0.0"}})", Case::none},
             Case{"an array", R"([1])", Case::none},
         }) {
        std::string text = c.json;
        // Puts a well-formed digest where a row says SHA, so that the row fails for its stated
        // reason and not for its digest. The search is case-sensitive and so passes over the key
        // "sha256"; rows without the marker stay as they are.
        if (const auto at = text.find("SHA"); at != std::string::npos) text.replace(at, 3, std::string(64, 'b'));
        const auto got = UpdateChecker::fromManifest(json::parse(QByteArray::fromStdString(text)), q("1.0.0"));
        switch (c.outcome) {
        case Case::none: EXPECT_FALSE(got) << c.what; break;
        case Case::noSetup:
            ASSERT_TRUE(got) << c.what;
            EXPECT_FALSE(got->setup) << c.what;
            break;
        case Case::setupSize0:
            // The && keeps the second test from looking into an empty result, and the ASSERT ends
            // the test before the next line would read the size of a missing setup.
            ASSERT_TRUE(got && got->setup) << c.what;
            EXPECT_EQ(got->setup->size, 0) << c.what;
            break;
        }
    }
    // The site root belongs to the class and not to this test, so it would stay in force for later
    // tests.
    UpdateChecker::setSiteRootForTesting({});
}

TEST(UpdateChecker, TheDownloadPageFollowsTheLanguage) {
    // The root has a closing slash here and had none in the test before; the addresses below show
    // that neither form doubles or loses the slash.
    UpdateChecker::setSiteRootForTesting(q("https://site.example/"));
    // The language is global to the program; it is saved here and put back at the end, since other
    // tests build addresses from it.
    const AppLang saved = S::_lang;
    S::_lang = AppLang::fr;
    // The language goes in directly after the site root and the rest of the path is kept. An
    // address on another host stays untouched, an empty one becomes the product page, and English
    // adds no part of its own.
    EXPECT_EQ(UpdateChecker::_localizedUrl(q("https://site.example/apps/zorbel/v2")), q("https://site.example/fr/apps/zorbel/v2"));
    EXPECT_EQ(UpdateChecker::_localizedUrl(q("https://other.example/apps/x")), q("https://other.example/apps/x"));
    EXPECT_EQ(UpdateChecker::_localizedUrl({}), q("https://site.example/fr/apps/zorbel/"));
    EXPECT_EQ(UpdateChecker::siteUrl(), q("https://site.example/fr/"));
    S::_lang = AppLang::ar;
    EXPECT_EQ(UpdateChecker::siteUrl(), q("https://site.example/ar/"));
    S::_lang = AppLang::en;
    EXPECT_EQ(UpdateChecker::_localizedUrl(q("https://site.example/apps/zorbel/v2")), q("https://site.example/apps/zorbel/v2"));
    EXPECT_EQ(UpdateChecker::siteUrl(), q("https://site.example/"));
    S::_lang = saved;
    UpdateChecker::setSiteRootForTesting({});
}

namespace {

// Runs the updater against a local https front with a plain http server behind it. Each test gets
// a new fixture, so `launched` and `seen` start empty, but the updater, the clock, TMPDIR and the
// overrides in UpdateChecker belong to the process; SetUp points them here and TearDown has to
// undo that.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A temporary folder of this test's own, so that no other process's updates are counted.
        savedTmp = qgetenv("TMPDIR");
        // QDir::tempPath() follows TMPDIR, so the updater's folders and the listings in the tests
        // below meet in the same place.
        qputenv("TMPDIR", QFile::encodeName(tmpRoot.path()));
        ASSERT_TRUE(front.listening());
        UpdateChecker::setSiteRootForTesting(front.origin());
        UpdateChecker::setRunningVersionForTesting(q("1.0.0"));
        // Takes the place of opening the package: it notes the path and reports success, so a test
        // can look at the file and nothing gets installed.
        updater.launcher = [this](const QString &path) {
            launched << path;
            return true;
        };
        // Keeps a copy of the progress at every change, in order, so that tests can check stages
        // that are long past when the run ends.
        QObject::connect(&updater, &AppUpdater::progressChanged, &updater, [this] { seen.push_back(updater.progress()); });
    }
    void TearDown() override {
        if (savedTmp.isEmpty()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", savedTmp);
        // The updater is both sender and context of this connection and outlives the fixture. Left
        // connected, the lambda would write into a destroyed `seen` during the next run.
        QObject::disconnect(&updater, &AppUpdater::progressChanged, nullptr, nullptr);
        UpdateChecker::setSiteRootForTesting({});
        UpdateChecker::setRunningVersionForTesting({});
        Clock::reset();
        // The file goes first, because rmdir removes only an empty folder.
        for (const QString &path : launched) {
            QFile::remove(path);
            QDir().rmdir(QFileInfo(path).absolutePath());
        }
    }

    // The digest is taken from `bytes`, so passing anything but the served body gives a wrong
    // digest. A size of 0 means the manifest states none.
    UpdateInfo info(const QString &path, const QByteArray &bytes, qint64 size, const QString &version = q("1.1.0")) {
        return UpdateInfo{version, q("https://site.example/apps/zorbel/"), UpdateFile{front.url(path), size, sha256(bytes)}};
    }

    // Checks what all failures share: the run returns false, the stage is failed and nothing was
    // launched. It gives back the error code. Since `launched` must be empty, it cannot follow a
    // successful run in the same test.
    std::optional<QString> runAndFail(UpdateInfo update) {
        EXPECT_FALSE(runSync(updater.run(std::move(update))));
        EXPECT_EQ(updater.progress().stage, UpdateStage::failed);
        EXPECT_TRUE(launched.isEmpty());
        return updater.progress().error;
    }

    QTemporaryDir tmpRoot;
    QByteArray savedTmp;
    TestHttpServer server;
    // Must stay below `server`: members are initialised in the order of declaration, and the port
    // is read here.
    TlsFront front{server.port()};
    AppUpdater &updater = AppUpdater::instance();
    QStringList launched;
    std::vector<UpdateProgress> seen;
};

} // namespace

TEST_F(UpdaterTest, TheCheckReadsTheSitesManifest) {
    server.route(q("/latest.json"), [](const Request &r) {
        EXPECT_TRUE(r.url.query().startsWith(q("t="))) << "a query that defeats caches";
        return Response::text(200, R"({"windows":{"latest":"1.2.0","url":""}})", "application/json");
    });
    const auto found = runSync(UpdateChecker::check());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, q("1.2.0"));

    // The same manifest is served again; only the running version has moved up to the 1.2.0 it
    // offers.
    UpdateChecker::setRunningVersionForTesting(q("1.2.0"));
    EXPECT_FALSE(runSync(UpdateChecker::check())) << "not newer";

    server.route(q("/latest.json"), [](const Request &) { return Response::text(503, "busy"); });
    EXPECT_FALSE(runSync(UpdateChecker::check()));

    // A redirect to plain http is not followed.
    server.route(q("/latest.json"), [this](const Request &) {
        // `server.url` is the plain http address behind the front, so the redirect leaves https.
        return Response::text(302, "").header("Location", server.url(q("/plain.json")).toUtf8());
    });
    // Offers version 9, which would count as an update if the redirect were followed. The request
    // list below shows that the page was not even asked for.
    server.route(q("/plain.json"), [](const Request &) { return Response::text(200, R"({"windows":{"latest":"9"}})"); });
    EXPECT_FALSE(runSync(UpdateChecker::check()));
    EXPECT_TRUE(server.requestsFor(q("/plain.json")).isEmpty());

    // Six seconds for the whole request, on the test's clock.
    test::VirtualTime time;
    server.route(q("/latest.json"), [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    EXPECT_FALSE(runSync(UpdateChecker::check(), 5s));
}

TEST_F(UpdaterTest, AVerifiedInstallerIsHandedToTheDesktopFromAPrivateFolder) {
    const QByteArray bytes(300 * 1024, 'd');
    server.serveBytes(q("/z.deb"), bytes);
    // The version comes from the manifest and ends up in a file name. Each slash and backslash
    // becomes an underscore while dots stay, so 1.1/../../x\y turns into 1.1_.._.._x_y and cannot
    // lead out of the folder.
    EXPECT_TRUE(runSync(updater.run(info(q("/z.deb"), bytes, bytes.size(), q("1.1/../../x\\y")))));
    ASSERT_EQ(launched.size(), 1);
    const QFileInfo file(launched.first());
    EXPECT_EQ(file.fileName(), q("zorbel-1.1_.._.._x_y-setup.deb"));
    EXPECT_TRUE(file.absolutePath().startsWith(QDir::tempPath() + q("/zorbel-update-")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file.absolutePath()).constData(), &st), 0);
    // Only the owner may enter the folder, so no other user can swap the package between the check
    // and its opening.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QFile written(file.absoluteFilePath());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), bytes);

    // The start, at least one step between, verifying and ready. The ASSERT also guards the index
    // size() - 2 below.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().stage, UpdateStage::downloading);
    EXPECT_EQ(seen.front().received, 0);
    EXPECT_EQ(seen[seen.size() - 2].stage, UpdateStage::verifying);
    EXPECT_EQ(seen.back().stage, UpdateStage::ready);
    EXPECT_EQ(seen.back().fraction(), 1.0);
}

TEST_F(UpdaterTest, EveryFailureHasItsCode) {
    // Taken before the first failure and compared at the end, after all of them.
    const QStringList before = QDir(QDir::tempPath()).entryList({q("zorbel-update-*")}, QDir::Dirs);
    const QByteArray bytes(100 * 1024, 'x');
    server.serveBytes(q("/z.deb"), bytes);
    EXPECT_EQ(runAndFail(info(q("/missing.deb"), bytes, 0)), q("http-404"));

    // No size is stated, so the digest is the only thing that can be wrong.
    auto wrongDigest = info(q("/z.deb"), "other bytes", 0);
    EXPECT_EQ(runAndFail(wrongDigest), q("checksum"));
    // The body has 102400 bytes; 102401 are stated here and 102399 in the next line. The digest is
    // right both times, so the code can only come from the length.
    EXPECT_EQ(runAndFail(info(q("/z.deb"), bytes, bytes.size() + 1)), q("size"));
    EXPECT_EQ(runAndFail(info(q("/z.deb"), bytes, bytes.size() - 1)), q("size")) << "never more than the stated size is read";

    server.route(q("/drop.deb"), [&bytes](const Request &) {
        Response r;
        r.body = bytes;
        // The connection breaks after 1000 of the 102400 bytes. That is reported as the network's
        // failure, not as a wrong size or digest.
        r.dropAfter = 1000;
        return r;
    });
    EXPECT_EQ(runAndFail(info(q("/drop.deb"), bytes, 0)), q("network"));

    // The stalled download below ends by a time limit; on this clock the limit passes without real
    // waiting.
    test::VirtualTime time;
    server.route(q("/stall.deb"), [&bytes](const Request &) {
        // All of the body but its last byte, then nothing more on an open connection.
        Response r;
        r.body = bytes.chopped(1);
        // Promises 102400 bytes while 102399 are sent, so the client keeps waiting for the last
        // one.
        r.declaredLength = bytes.size();
        return r;
    });
    EXPECT_EQ(runAndFail(info(q("/stall.deb"), bytes, 0)), q("network"));
    Clock::reset();

    // Nothing that can run is ever handed over, and no setup opens the page instead.
    UpdateInfo exe = info(q("/z.exe"), bytes, 0);
    // The digest fits and the file is served for nothing: the ending of the name alone decides,
    // and the code is the same as for an update without any installer.
    EXPECT_EQ(runAndFail(exe), q("no-file"));
    EXPECT_EQ(runAndFail(UpdateInfo{q("2.0"), q("https://site.example/"), std::nullopt}), q("no-file"));
    // Nor over plain http.
    UpdateInfo plain = info(q("/z.deb"), bytes, 0);
    // Same file and same digest, but fetched from the server behind the front, without TLS.
    plain.setup->url = server.url(q("/z.deb"));
    EXPECT_EQ(runAndFail(plain), q("network"));

    // None of these leaves a file or folder behind.
    EXPECT_EQ(QDir(QDir::tempPath()).entryList({q("zorbel-update-*")}, QDir::Dirs), before);
}

TEST_F(UpdaterTest, AnInstallerLargerThanTheFreeSpaceFailsBeforeAByteIsWritten) {
    // 2^62 bytes are more than any disk here has free, yet still fit a signed 64-bit number.
    const qint64 huge = qint64(1) << 62;
    // A body that goes on for as long as anyone reads it (here: longer than the test runs).
    const QByteArray endless(4 * 1024 * 1024, 'e');
    server.route(q("/endless.deb"), [&endless](const Request &) {
        Response r;
        r.body = endless;
        // Without a Content-Length the manifest's figure is the only one the updater can compare
        // with the free space. The second route turns this round: the header states the size and
        // the manifest says 0.
        r.omitContentLength = true;
        // At 256 KiB a second the 4 MiB last 16 seconds, so an updater that read on would be
        // noticed.
        r.bytesPerSecond = 256 * 1024;
        return r;
    });
    server.route(q("/claims.deb"), [&endless](const Request &) {
        Response r;
        r.body = endless;
        r.declaredLength = qint64(1) << 62;
        r.bytesPerSecond = 256 * 1024;
        return r;
    });
    struct Case {
        const char *what;
        const char *path;
        qint64 statedSize;
    };
    for (const Case c : {Case{"the manifest states 2^62 bytes", "/endless.deb", huge},
                         Case{"the server states 2^62 bytes", "/claims.deb", 0}}) {
        SCOPED_TRACE(c.what);
        // `seen` lives as long as the fixture, so the first case's steps would otherwise count in
        // the second.
        seen.clear();
        test::LogCapture log;
        // Said as what it is, not as a failure of the network.
        EXPECT_EQ(runAndFail(info(q(c.path), endless, c.statedSize)), q("no-space"));
        qint64 written = 0;
        // The largest count ever reported, so one step with bytes in it is enough to fail the
        // check.
        for (const UpdateProgress &p : seen) written = std::max(written, p.received);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(log.matching(q("Update failed: Not enough free space for the update")).size(), 1) << log.lines().join(u'\n').toStdString();
    }
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({q("zorbel-update-*")}, QDir::Dirs).isEmpty()) << "no folder left behind";
}

TEST_F(UpdaterTest, WithoutAnyLengthThereIsNoFractionAndASecondRunIsRefused) {
    const QByteArray bytes(200 * 1024, 'n');
    server.route(q("/n.rpm"), [&bytes](const Request &) {
        Response r;
        r.body = bytes;
        r.omitContentLength = true;
        // With no length stated, closing the connection is what marks the end of the body.
        r.closeAfter = true;
        // 200 KiB at 2 MiB a second take about a tenth of a second, which keeps the first run busy
        // while the second is tried.
        r.bytesPerSecond = 2 * 1024 * 1024;
        return r;
    });
    // The run begins with the call itself and not when it is awaited, as running() shows. The task
    // is kept in `first` so that it can be awaited after the second attempt.
    auto first = updater.run(info(q("/n.rpm"), bytes, 0));
    EXPECT_TRUE(updater.running());
    EXPECT_FALSE(runSync(updater.run(info(q("/n.rpm"), bytes, 0)))) << "a double click";
    EXPECT_TRUE(runSync(std::move(first)));
    for (const UpdateProgress &p : seen) {
        if (p.stage == UpdateStage::downloading) {
            // Neither the manifest nor the server gave a total, so there is nothing to divide the
            // received bytes by.
            EXPECT_FALSE(p.fraction());
        }
    }
    EXPECT_EQ(launched.size(), 1);
}

namespace {

// The process's peak resident memory so far, in bytes.
qint64 peakResident() {
    QFile status(q("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    // VmHWM is the kernel's high-water mark in kB: a line "VmHWM: 51200 kB" gives 51200 * 1024 =
    // 52428800. The mark does not sink when memory is freed, so a difference between two readings
    // shows only new peaks.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

} // namespace

// Writes a 200 MiB file, serves it over TLS and compares the peak memory before and after the
// update.
TEST(UpdaterMemory, A200MiBInstallerStreamsThroughWithFlatMemory) {
    QTemporaryDir root;
    const qint64 size = 200LL * 1024 * 1024;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        QFile file(root.filePath(q("big.deb")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1024 * 1024, '\0');
        // 200 blocks of 1 MiB. File and digest grow together from one block, so the test itself
        // never holds the whole installer, which would raise the peak before the measurement.
        for (qint64 i = 0; i < size / block.size(); ++i) {
            // Gives every block a different first byte, so a lost or swapped block changes the
            // digest.
            block[0] = char(i);
            file.write(block);
            digest.addData(block);
        }
    }
    NginxServer nginx(root.path());
    nginx.useTls();
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();
    AppUpdater &updater = AppUpdater::instance();
    QString launched;
    updater.launcher = [&launched](const QString &path) {
        launched = path;
        return true;
    };
    // Read after the file and the server are ready, so that their memory is already in the
    // starting value.
    const qint64 before = peakResident();
    const UpdateInfo update{q("3.0.0"), q("https://site.example/"),
                            UpdateFile{nginx.url(q("/big.deb")), size, QString::fromLatin1(digest.result().toHex())}};
    EXPECT_TRUE(runSync(updater.run(update), 120s));
    const qint64 grown = peakResident() - before;
    std::printf("peak resident memory grew by %.1f MiB while 200 MiB streamed\n", double(grown) / (1024 * 1024));
    // The bound is under a third of the installer's size: it leaves room for buffers, but not for
    // keeping the download in memory.
    EXPECT_LT(grown, 64LL * 1024 * 1024);
    // This test has no fixture to clean up after it, so it removes the package and then its
    // emptied folder itself.
    QFile::remove(launched);
    QDir().rmdir(QFileInfo(launched).absolutePath());
}
