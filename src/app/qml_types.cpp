/*
 * Offers the application's C++ objects and types to QML as version 1.0 of one module.
 * registerQmlTypes notes the provider and shell and, on its first call, registers everything for
 * the whole process; an engine runs a singleton's factory when its QML first uses that singleton.
 * Some factories hand out process-wide objects through shared(), others create an object for each
 * engine. Registration has to precede the loading of QML that imports the module.
 */
#include "app/qml_types.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "app/app_theme_qml.h"
#include "app/keyboard_filter.h"
#include "app/browser_session_qml.h"
#include "app/clipboard_qml.h"
#include "app/links_qml.h"
#include "app/home_qml.h"
#include "app/notices.h"
#include "app/pickers_qml.h"
#include "app/provider_qml.h"
#include "app/row_texts.h"
#include "app/shell_qml.h"
#include "app/speed_chart.h"
#include "app/task_filter.h"
#include "l10n/strings_qml.h"
#include "desktop/mini_window_service.h"

namespace zorbel {

namespace {

constexpr const char *kUri = "Zorbel";

// These do not own their objects and turn null when the object is destroyed, so a factory then
// returns null and not a dangling pointer. The factories read them when they run, not at
// registration.
QPointer<ProviderQml> currentProvider;
QPointer<QObject> currentShell;

// A process-wide object handed to an engine: the engine must not delete it.
QObject *shared(QObject *object) {
    if (object) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

} // namespace

void registerQmlTypes(ProviderQml *provider, QObject *shell) {
    currentProvider = provider;
    currentShell = shell;
    // The static is initialised once per process, so a later call only replaces the two pointers
    // above, and an engine that already has its Provider or Shell keeps it. The application object
    // must exist before the first call, or the icon font is not loaded.
    static const bool registered = [] {
        qmlRegisterSingletonType<ProviderQml>(kUri, 1, 0, "Provider",
                                              [](QQmlEngine *, QJSEngine *) -> QObject * { return shared(currentProvider); });
        qmlRegisterSingletonType<QObject>(kUri, 1, 0, "Shell",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return shared(currentShell); });
        // Returned without shared(), this object belongs to the engine, which deletes it; each
        // engine gets its own.
        qmlRegisterSingletonType<AppThemeQml>(kUri, 1, 0, "AppTheme",
                                              [](QQmlEngine *, QJSEngine *) -> QObject * { return new AppThemeQml; });
        qmlRegisterSingletonType<StringsQml>(kUri, 1, 0, "S", [](QQmlEngine *engine, QJSEngine *) -> QObject * {
            return new StringsQml(engine);
        });
        qmlRegisterSingletonType<Notices>(kUri, 1, 0, "Notices",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return shared(&Notices::instance()); });
        qmlRegisterSingletonType<ClipboardQml>(kUri, 1, 0, "Clipboard", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&ClipboardQml::instance());
        });
        qmlRegisterSingletonType<MiniWindowService>(kUri, 1, 0, "MiniWindowService", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&MiniWindowService::instance());
        });
        qmlRegisterSingletonType<ShellQml>(kUri, 1, 0, "ShellService", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&ShellQml::instance());
        });
        qmlRegisterSingletonType<RowTextsQml>(kUri, 1, 0, "RowTexts",
                                              [](QQmlEngine *, QJSEngine *) -> QObject * { return new RowTextsQml; });
        qmlRegisterSingletonType<PickersQml>(kUri, 1, 0, "Pickers", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&PickersQml::instance());
        });
        qmlRegisterSingletonType<LinksQml>(kUri, 1, 0, "Links", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&LinksQml::instance());
        });
        qmlRegisterSingletonType<BrowserSessionQml>(kUri, 1, 0, "BrowserSession", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&BrowserSessionQml::instance());
        });
        qmlRegisterSingletonType<HomeQml>(kUri, 1, 0, "Home", [](QQmlEngine *, QJSEngine *) -> QObject * {
            return shared(&HomeQml::instance());
        });
        qmlRegisterType<SpeedChart>(kUri, 1, 0, "SpeedChart");
        qmlRegisterType<TaskFilterModel>(kUri, 1, 0, "TaskFilterModel");
        qmlRegisterUncreatableMetaObject(dl::staticMetaObject, kUri, 1, 0, "DLFilter", QStringLiteral("an enumeration"));
        // The icon font of the resources, so that icons draw the same on every machine.
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        KeyboardFilter::install();
        // QML can use the two list models but not create them; the last argument is the error text
        // for an attempt and names the property to use.
        qmlRegisterUncreatableType<TaskListModel>(kUri, 1, 0, "TaskListModel", QStringLiteral("Provider.tasks"));
        qmlRegisterUncreatableType<TorrentListModel>(kUri, 1, 0, "TorrentListModel", QStringLiteral("Provider.torrents"));
        return true;
    }();
    (void)registered;
}

// Import paths belong to a single engine, unlike the registrations above, so each engine needs
// this call before it loads modules from the resources.
void prepareQmlEngine(QQmlEngine &engine) { engine.addImportPath(QStringLiteral("qrc:/")); }

} // namespace zorbel
