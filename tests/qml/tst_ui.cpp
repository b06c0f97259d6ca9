// The QML tests (tst_*.qml in this folder) on a real provider with held download runs, a temporary
// user and a loopback server. Run under ctest with the offscreen platform.

#include <QQmlEngine>
#include <QStandardPaths>
#include <QtQuickTest>

#include <QtQml/qqmlextensionplugin.h>

#include "app/qml_types.h"
#include "core/clock.h"
#include "services/torrent/dht.h"
#include "l10n/strings.h"
#include "support/virtual_time.h"
#include "test_support.h"

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

namespace {

zorbel::test::TestSupport *support = nullptr;

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        QStandardPaths::setTestModeEnabled(true);
        zorbel::S::_lang = zorbel::AppLang::en;
        // Notices and the provider's delays run on the test's clock, which moves on when the
        // window has nothing left to do. It stays for the whole run.
        new zorbel::test::VirtualTime;
        // Torrents started by the screens ask no public DHT router.
        zorbel::DhtSettings::setBootstrapRouters({});
        support = new zorbel::test::TestSupport;
    }
    void qmlEngineAvailable(QQmlEngine *engine) {
        zorbel::registerQmlTypes(support->qml());
        zorbel::prepareQmlEngine(*engine);
        static const bool registered = [] {
            qmlRegisterSingletonType<zorbel::test::TestSupport>(
                "ZorbelTest", 1, 0, "TestSupport", [](QQmlEngine *, QJSEngine *) -> QObject * {
                    QJSEngine::setObjectOwnership(support, QJSEngine::CppOwnership);
                    return support;
                });
            return true;
        }();
        (void)registered;
    }
    void cleanupTestCase() {
        delete support;
        support = nullptr;
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(tst_ui, Setup)

#include "tst_ui.moc"
