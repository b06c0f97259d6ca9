// The bench programs print their texts (a failure's message) in the language of the system's
// locale, and in English when it names none of the program's languages: not in the program's
// built-in default.

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "l10n/strings.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

#ifndef ZORBEL_FETCH_BENCH
#define ZORBEL_FETCH_BENCH ""
#endif

using namespace zorbel;
using namespace std::chrono_literals;

// Each case runs the bench as a child process, since its language comes from the environment it
// starts with, and compares its stderr with the same message built here in the expected language.
TEST(BenchLanguage, AFailureReadsInTheSystemsLanguageElseEnglish) {
    if (QStringLiteral(ZORBEL_FETCH_BENCH).isEmpty()) GTEST_SKIP() << "built without the benches";
    test::TestHttpServer server;
    // A 404 makes the download fail with a message that carries the status, which the last check
    // looks for.
    server.route(QStringLiteral("/gone.bin"), [](const test::Request &) { return test::Response::text(404, "gone"); });
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());

    const struct {
        const char *locale; // empty: no locale variable at all
        AppLang language;
    } cases[] = {
        {"C", AppLang::en},          {"", AppLang::en},           {"de_DE.UTF-8", AppLang::en},
        {"en_GB.UTF-8", AppLang::en}, {"fr_FR.UTF-8", AppLang::fr}, {"ar_EG.UTF-8", AppLang::ar},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited values go first: a leftover LC_ALL or LANGUAGE could otherwise decide the
        // language, above all in the case that sets no locale.
        for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_NUMERIC"}) env.remove(QString::fromLatin1(name));
        if (*c.locale) {
            env.insert(QStringLiteral("LANG"), QString::fromLatin1(c.locale));
            env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.locale));
        }
        QProcess bench;
        bench.setProcessEnvironment(env);
        bench.start(QStringLiteral(ZORBEL_FETCH_BENCH), {server.url(QStringLiteral("/gone.bin")), out.filePath(QStringLiteral("gone.bin"))});
        ASSERT_TRUE(bench.waitForStarted());
        // The server lives in this process, so the wait has to let its events run while the bench
        // is fetching.
        ASSERT_TRUE(test::waitUntil([&bench] { return bench.state() == QProcess::NotRunning; }, 60s));
        const QString printed = QString::fromUtf8(bench.readAllStandardError());
        EXPECT_NE(bench.exitCode(), 0);
        // This changes only the test's own process; for de_DE.UTF-8 the expected text is thus the
        // English one.
        S::setLanguage(c.language);
        EXPECT_TRUE(printed.contains(S::errServerReturned(404))) << printed.toStdString();
    }
    // The language is shared by the whole process, so later tests get English back.
    S::setLanguage(AppLang::en);
}
