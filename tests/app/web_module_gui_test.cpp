// The web module of the program (app/web_module.h): QtWebEngine stays out of the process until a
// web feature is first used; then the module is loaded and its parts answer through the stand-ins.
// A module that cannot be found leaves every web feature with a clear error and no crash.

#include "app/browser_session_qml.h"
#include "app/qml_types.h"
#include "app/web_module.h"
#include "l10n/strings.h"
#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_page_fetcher.h"
#include "services/runs/engine_parts.h"
#include "services/social/video_sniffer.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/web_hosts.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

namespace {

// Whether QtWebEngine's core library is mapped into this process.
bool webEngineMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) throw std::runtime_error("no /proc/self/maps");
    return maps.readAll().contains("libQt6WebEngineCore");
}

QString titleOf(const QUrl &url) {
    const auto value = runSync(social::VideoSniffer::instance().readPageValue(url, QStringLiteral("document.title")), 120s);
    return value.value_or(QStringLiteral("(none)"));
}

class WebModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This test program links neither the web library nor QtWebEngine.
        ASSERT_FALSE(webEngineMapped());
        ASSERT_TRUE(test::WebHosts::prepare());
        WebModule::installStandIns();
        // As in the program, the window's engine has loaded the module Zorbel before the web
        // module comes: Zorbel then takes no new types.
        engine = new QQmlEngine;
        prepareQmlEngine(*engine);
        QQmlComponent shell(engine);
        shell.setData("import QtQml\nimport Zorbel\nQtObject {}", QUrl());
        std::unique_ptr<QObject> object(shell.create());
        ASSERT_TRUE(object) << shell.errorString().toStdString();
    }
    static void TearDownTestSuite() { delete std::exchange(engine, nullptr); }
    void SetUp() override {
        server.route(QStringLiteral("/page"), [](const test::Request &) {
            return Response::text(200, "<title>zorbel page</title>", "text/html; charset=utf-8");
        });
    }
    QUrl page() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/page").arg(server.port())); }

    TestHttpServer server;
    static inline QQmlEngine *engine = nullptr;
};

} // namespace

// In declaration order: the missing module first, while nothing is loaded.
TEST_F(WebModuleTest, AMissingModuleLeavesTheWebFeaturesWithAClearError) {
    const QString missing = QStringLiteral("/nonexistent/zorbel-web.so");
    WebModule::setCandidatesForTests({missing});
    EXPECT_FALSE(WebModule::load());
    EXPECT_FALSE(WebModule::loaded());
    const QString error = WebModule::error();
    EXPECT_TRUE(error.startsWith(S::webModuleFailedFmt().section(QStringLiteral("{reason}"), 0, 0))) << error.toStdString();
    EXPECT_TRUE(error.contains(missing)) << error.toStdString();
    // The browser's screen is not made: the error is what opening it shows.
    EXPECT_EQ(BrowserSessionQml::instance().loadWeb(), error);
    EXPECT_TRUE(BrowserSessionQml::instance().available());
    // The sniffer finds nothing; an HLS run gets no page fetcher and fetches with its own client.
    EXPECT_EQ(titleOf(page()), QStringLiteral("(none)"));
    EXPECT_EQ(EngineParts::program().hls.fetcherFactory()(), nullptr);
    // Clearing the browser's data still answers.
    bool cleared = false;
    BrowserSessionQml::instance().profileClearer([&cleared] { cleared = true; });
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(webEngineMapped());
}

TEST_F(WebModuleTest, TheModuleIsLoadedOnFirstUseAndWorks) {
    WebModule::setCandidatesForTests({QStringLiteral(ZORBEL_WEB_MODULE_FILE)});
    ASSERT_FALSE(WebModule::loaded());
    EXPECT_FALSE(webEngineMapped());
    // The first use: a hidden page, through the engine's sniffer.
    EXPECT_EQ(titleOf(page()), QStringLiteral("zorbel page"));
    EXPECT_TRUE(WebModule::loaded());
    EXPECT_TRUE(webEngineMapped());
    EXPECT_EQ(WebModule::error(), QString());
    EXPECT_EQ(BrowserSessionQml::instance().loadWeb(), QString());
    // An HLS run's page fetcher is the module's.
    EXPECT_NE(EngineParts::program().hls.fetcherFactory()(), nullptr);
    // The in-app browser's screen finds its types (the module Zorbel.Web).
    QQmlComponent screen(engine, QUrl(QStringLiteral("qrc:/Zorbel/screens/InAppBrowserScreen.qml")));
    EXPECT_EQ(screen.status(), QQmlComponent::Ready) << screen.errorString().toStdString();
    QQmlComponent component(engine);
    component.setData("import QtQml\nimport Zorbel.Web\nQtObject { property string agent: InAppBrowser.desktopUserAgent;"
                      " property QtObject sink: BrowserMessageSink {} }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_TRUE(object->property("agent").toString().contains(QStringLiteral("Chrome/")));
}
