// The in-app browser's QML tests (tst_*.qml in this folder): the real screen on QtWebEngine, a
// real provider on a temporary user (test_support.h) and the loopback pages of browser_support.h.
// Run under ctest with the offscreen platform.

#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QtQuickTest>

#include <QtQml/qqmlextensionplugin.h>

#include "app/qml_types.h"
#include "browser_support.h"
#include "core/clock.h"
#include "l10n/strings.h"
#include "test_support.h"
#include "web/browser_session_wiring.h"
#include "web/in_app_browser.h"
#include "web/web_engine.h"

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

namespace {

zorbel::test::TestSupport *support = nullptr;
zorbel::test::BrowserSupport *browser = nullptr;
// The profile's folder: the engine may still write there while the tests end, so it goes last.
QString profileFolder;

template <typename T>
QObject *shared(T *object) {
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        QStandardPaths::setTestModeEnabled(true);
        zorbel::S::_lang = zorbel::AppLang::en;
        support = new zorbel::test::TestSupport;
        browser = new zorbel::test::BrowserSupport;
        // A later run started by a test (BrowserSupport.runLater) uses the profile of that test.
        const QString given = qEnvironmentVariable(zorbel::test::BrowserSupport::kRunProfileVariable);
        if (given.isEmpty()) profileFolder = browser->defaultStorageRoot();
        zorbel::InAppBrowser::instance().setStorageRoot(given.isEmpty() ? profileFolder : given);
        zorbel::web::connectBrowserSession();
    }
    void qmlEngineAvailable(QQmlEngine *engine) {
        zorbel::registerQmlTypes(support->qml());
        zorbel::prepareQmlEngine(*engine);
        static const bool registered = [] {
            qmlRegisterSingletonType<zorbel::test::TestSupport>(
                "ZorbelTest", 1, 0, "TestSupport", [](QQmlEngine *, QJSEngine *) -> QObject * { return shared(support); });
            qmlRegisterSingletonType<zorbel::test::BrowserSupport>(
                "ZorbelTest", 1, 0, "BrowserSupport", [](QQmlEngine *, QJSEngine *) -> QObject * { return shared(browser); });
            return true;
        }();
        (void)registered;
    }
    void cleanupTestCase() {
        zorbel::InAppBrowser::instance().dropProfile();
        delete browser;
        browser = nullptr;
        delete support;
        support = nullptr;
    }
};

} // namespace

int main(int argc, char **argv) {
    // QtWebEngine (and the browser's types) before the application object.
    zorbel::web::initialize();
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    const int failed = quick_test_main_with_setup(argc, argv, "tst_browser", QUICK_TEST_SOURCE_DIR, &setup);
    if (!profileFolder.isEmpty()) QDir(QFileInfo(profileFolder).path()).removeRecursively();
    return failed;
}

#include "tst_browser.moc"
