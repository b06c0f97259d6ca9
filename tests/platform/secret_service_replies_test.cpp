// The Secret Service client against a keyring that answers with the wrong D-Bus types: a separate
// program (tests/platform/fake_secret_service.py) owns the service's name on a private bus that
// this test starts, and answers each call as the case tells it. Whatever the shape, a read is
// "unavailable" (never "absent", which would make the cookie store create a new key and lose the
// stored cookies, and never "found"), a write fails, and nothing crashes.

#include "platform/keychain_secret_store.h"

#include "core/preferences.h"
#include "core/secret_store.h"
#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/peer_programs.h"
#include "support/test_bus.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;
using zorbel::test::waitUntil;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

const char *statusName(SecretRead::Status status) {
    switch (status) {
    case SecretRead::Status::found: return "found";
    case SecretRead::Status::absent: return "absent";
    case SecretRead::Status::unavailable: return "unavailable";
    }
    return "?";
}

const QString kPython = q("/usr/bin/python3");

// The fake keyring, as a program of its own on the test's bus.
class FakeKeyring {
public:
    explicit FakeKeyring(const QString &answers) {
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(kPython, {qEnvironmentVariable("ZORBEL_SOURCE_DIR") + q("/tests/platform/fake_secret_service.py"), answers});
        waitUntil([&] { return out().contains("READY\n") || _process.state() == QProcess::NotRunning; }, 30s);
    }
    ~FakeKeyring() {
        _process.kill();
        _process.waitForFinished(10000);
    }
    bool ready() { return out().contains("READY\n"); }
    QByteArray out() {
        _out += _process.readAllStandardOutput();
        return _out;
    }
    QByteArray err() { return _process.readAllStandardError(); }
    bool called(const char *method) { return out().contains(QByteArray("CALL ") + method + "\n"); }

private:
    QProcess _process;
    QByteArray _out;
};

// A private session bus that starts no service by itself: a real keyring installed on the machine
// would otherwise be started by the bus for a call that comes while no fake owns the name (a
// session closed after its case), and would keep the name from the next fake.
class PrivateBus {
public:
    PrivateBus() {
        const QString config = _dir.filePath(q("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>" +
                   zorbel::test::unixBusAddress(_dir.filePath(q("bus"))).toLatin1() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        _daemon.start(q("dbus-daemon"), {q("--config-file=") + config, q("--nofork"), q("--print-address=1")});
        if (!_daemon.waitForStarted(10000) || !_daemon.waitForReadyRead(10000)) return;
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        // This process's session bus, before Qt first connects to one.
        if (!_address.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", _address.toUtf8());
    }
    ~PrivateBus() {
        _daemon.kill();
        _daemon.waitForFinished(10000);
    }
    bool running() const { return !_address.isEmpty(); }

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
};

class SecretServiceReplies : public ::testing::Test {
protected:
    static inline PrivateBus *bus = nullptr;

    static void SetUpTestSuite() { bus = new PrivateBus; }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        const QStringList missing = test::missingPeerPrograms({q("dbus-daemon")});
        if (!missing.isEmpty() || !QFile::exists(kPython)) {
            const QString what = missing.isEmpty() ? kPython : missing.join(q(", "));
            if (test::missingPeersFail()) FAIL() << test::missingPeerText(what);
            GTEST_SKIP() << test::missingPeerText(what);
        }
        ASSERT_TRUE(bus && bus->running());
        // python3-dbus: the fake keyring's only module beyond the standard library.
        QProcess probe;
        probe.start(kPython, {q("-c"), q("import dbus, dbus.mainloop.glib; from gi.repository import GLib")});
        probe.waitForFinished(30000);
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            if (test::missingPeersFail()) FAIL() << test::missingPeerText(q("python3-dbus"));
            GTEST_SKIP() << test::missingPeerText(q("python3-dbus"));
        }
    }
};

// Object paths of the fake's sound answers.
#define ITEM "/org/freedesktop/secrets/collection/login/1"
#define SESSION "/org/freedesktop/secrets/session/1"
#define KEY_TEXT "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="

} // namespace

TEST_F(SecretServiceReplies, EveryReadAnswerOfAnotherShapeIsUnavailable) {
    const struct {
        const char *what;
        const char *answers; // JSON: method -> [signature, arguments]
        SecretRead::Status expected;
    } cases[] = {
        // Sound answers first: the same fake serves a key, and says when there is none.
        {"a sound keyring", "{}", SecretRead::Status::found},
        {"a search that finds nothing", R"({"SearchItems": ["aoao", [[], []]]})", SecretRead::Status::absent},
        {"only a locked item, and no prompting", R"({"SearchItems": ["aoao", [[], [")" ITEM R"("]]]})",
         SecretRead::Status::unavailable},
        // The secrets map.
        {"secrets as a{os}", R"({"GetSecrets": ["a{os}", [{")" ITEM R"(": "bytes-as-text"}]]})",
         SecretRead::Status::unavailable},
        {"a secret struct of three members",
         R"({"GetSecrets": ["a{o(oayay)}", [{")" ITEM R"(": [")" SESSION R"(", "bytes:", "bytes:)" KEY_TEXT R"("]}]]})",
         SecretRead::Status::unavailable},
        {"a secret struct of texts",
         R"({"GetSecrets": ["a{o(osss)}", [{")" ITEM R"(": [")" SESSION R"(", "", ")" KEY_TEXT R"(", "text/plain"]}]]})",
         SecretRead::Status::unavailable},
        {"a secret struct with the value a variant",
         R"({"GetSecrets": ["a{o(oayvs)}", [{")" ITEM R"(": [")" SESSION R"(", "bytes:", ")" KEY_TEXT R"(", "text/plain"]}]]})",
         SecretRead::Status::unavailable},
        {"secrets as a list of texts", R"({"GetSecrets": ["as", [[")" KEY_TEXT R"("]]]})", SecretRead::Status::unavailable},
        {"secrets as a text", R"({"GetSecrets": ["s", [")" KEY_TEXT R"("]]})", SecretRead::Status::unavailable},
        {"secrets with no arguments", R"({"GetSecrets": ["", []]})", SecretRead::Status::unavailable},
        {"secrets followed by one more argument",
         R"({"GetSecrets": ["a{o(oayays)}i", [{")" ITEM R"(": [")" SESSION R"(", "bytes:", "bytes:)" KEY_TEXT R"(", "text/plain"]}, 1]]})",
         SecretRead::Status::unavailable},
        {"secrets keyed by texts",
         R"({"GetSecrets": ["a{s(oayays)}", [{")" ITEM R"(": [")" SESSION R"(", "bytes:", "bytes:)" KEY_TEXT R"(", "text/plain"]}]]})",
         SecretRead::Status::unavailable},
        {"an empty secrets map", R"({"GetSecrets": ["a{o(oayays)}", [{}]]})", SecretRead::Status::unavailable},
        {"a secret that is not base64",
         R"({"GetSecrets": ["a{o(oayays)}", [{")" ITEM R"(": [")" SESSION R"(", "bytes:", "bytes:%%%", "text/plain"]}]]})",
         SecretRead::Status::unavailable},
        // The search: anything but two lists of objects is no answer, never "absent".
        {"a search answered with two lists of texts", R"({"SearchItems": ["asas", [[], []]]})", SecretRead::Status::unavailable},
        {"a search answered with one list", R"({"SearchItems": ["ao", [[]]]})", SecretRead::Status::unavailable},
        {"a search answered with numbers", R"({"SearchItems": ["ii", [0, 0]]})", SecretRead::Status::unavailable},
        {"a search answered with nothing", R"({"SearchItems": ["", []]})", SecretRead::Status::unavailable},
        {"a search answered with a map", R"({"SearchItems": ["a{oo}a{oo}", [{}, {}]]})", SecretRead::Status::unavailable},
        // The session.
        {"a session answered as two texts", R"({"OpenSession": ["ss", ["", ")" SESSION R"("]]})", SecretRead::Status::unavailable},
        {"a session answered as one path", R"({"OpenSession": ["o", [")" SESSION R"("]]})", SecretRead::Status::unavailable},
    };
    KeychainSecretStore store;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeKeyring keyring(q(c.answers));
        ASSERT_TRUE(keyring.ready()) << "the fake keyring did not start: " << keyring.err().toStdString();
        const SecretRead got = runSync(store.read(q("cookie-key"), Prompting::never));
        EXPECT_STREQ(statusName(got.status), statusName(c.expected)) << "the fake saw: " << keyring.out().toStdString();
        if (c.expected == SecretRead::Status::found) EXPECT_EQ(got.value, QByteArray(32, 'A'));
        else EXPECT_TRUE(got.value.isEmpty());
    }
}

TEST_F(SecretServiceReplies, AWriteAnsweredWithAnotherShapeFails) {
    const struct {
        const char *what;
        const char *answers;
        bool stored;
    } cases[] = {
        {"a sound keyring", "{}", true},
        {"the default collection as a text", R"({"ReadAlias": ["s", ["/org/freedesktop/secrets/collection/login"]]})", false},
        {"the lock state as a text", R"({"Get": ["v", ["false"]]})", false},
        {"the lock state as a bare boolean", R"({"Get": ["b", [false]]})", false},
        {"a new item without its prompt", R"({"CreateItem": ["o", [")" ITEM R"("]]})", false},
        {"a new item as texts", R"({"CreateItem": ["ss", [")" ITEM R"(", "/"]]})", false},
        {"no item and no prompt", R"({"CreateItem": ["oo", ["/", "/"]]})", false},
    };
    KeychainSecretStore store;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeKeyring keyring(q(c.answers));
        ASSERT_TRUE(keyring.ready()) << "the fake keyring did not start: " << keyring.err().toStdString();
        EXPECT_EQ(runSync(store.write(q("cookie-key"), QByteArray(32, 'k'))), c.stored)
            << "the fake saw: " << keyring.out().toStdString();
    }
}

// Through the program's own path: sealed cookies are stored, the keyring answers the search with
// the wrong types, and the user stores a cookie. The store keeps the sealed cookies and makes no
// new key (which would have lost them for good).
TEST_F(SecretServiceReplies, AWrongSearchAnswerNeverMakesTheCookieStoreCreateANewKey) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    auto prefs = std::make_shared<FilePreferences>(tmp.filePath(q("prefs.ini")));
    Preferences::setInstance(prefs);
    SecretStore::setInstance(std::make_shared<KeychainSecretStore>());
    CookieStore &cookies = CookieStore::instance();
    {
        // A first run under a sound keyring seals one cookie.
        FakeKeyring sound(q(R"({"SearchItems": ["aoao", [[], []]]})"));
        ASSERT_TRUE(sound.ready()) << sound.err().toStdString();
        inside(cookies).resetForTests();
        runSync(cookies.load());
        cookies.setForUrl(q("https://www.youtube.com/"), q("SID=kept"));
        ASSERT_TRUE(waitUntil([&] { return sound.called("CreateItem") && cookies.persists(); }))
            << "the fake saw: " << sound.out().toStdString();
        prefs->flush();
    }
    const QString sealed = prefs->getString(q("site_cookies")).value_or(QString());
    ASSERT_TRUE(sealed.startsWith(QString::fromLatin1(CookieStore::kProtectedMark))) << sealed.toStdString();

    FakeKeyring odd(q(R"({"SearchItems": ["asas", [[], []]]})"));
    ASSERT_TRUE(odd.ready()) << odd.err().toStdString();
    test::LogCapture log;
    inside(cookies).resetForTests();
    runSync(cookies.load());
    cookies.setForUrl(q("https://www.facebook.com/"), q("c_user=new"));
    ASSERT_TRUE(waitUntil([&] { return !log.matching(q("CookieStore: no secret store answers")).isEmpty(); }))
        << "the fake saw: " << odd.out().toStdString() << "\nthe log: " << log.lines().join(q("\n")).toStdString();
    // The keyring prints a call before it answers it, so the line is on its way by now.
    EXPECT_TRUE(waitUntil([&] { return odd.called("SearchItems"); })) << "the fake saw: " << odd.out().toStdString();
    EXPECT_FALSE(odd.called("CreateItem")) << "a new key would have lost the sealed cookies";
    prefs->flush();
    EXPECT_EQ(prefs->getString(q("site_cookies")).value_or(QString()), sealed) << "the sealed cookies stay as they were";

    inside(cookies).resetForTests();
    Preferences::setInstance(nullptr);
    SecretStore::setInstance(nullptr);
}
