#include <QApplication>
#include <QDebug>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSessionManager>

#include <QtQml/qqmlextensionplugin.h>

#include <utility>

#include "app/app.h"
#include "app/web_module.h"
#include "core/async.h"
#include "core/preferences.h"
#include "core/secret_store.h"
#include "desktop/single_instance_service.h"
#include "desktop/tray_service.h"
#include "core/app_error.h"
#include "platform/keychain_secret_store.h"
#include "providers/download_provider.h"
#include "providers/theme_notifier.h"
#include "platform/termination.h"
#include "platform/window_renderer.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

namespace {

// The start-up; a failure in it ends the program with status 1.
QCoro::Task<void> startUp(zorbel::App *root, QStringList args, QQmlApplicationEngine *engine, bool *failed) {
    try {
        QCoro::Task<void> running = root->run(std::move(args), engine);
        co_await std::move(running);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Start-up failed: ") + zorbel::errorText(std::current_exception());
        *failed = true;
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    using namespace zorbel;

    // The renderer of the windows, and whether OpenGL is loaded at all (see window_renderer.h).
    const WindowRenderer::Kind renderer = WindowRenderer::choose();
    // What QtWebEngine needs before the application; the web module itself (the in-app browser,
    // the HLS in-page fetcher, the hidden-page sniffer) is loaded on the first use of one of them.
    WebModule::prepare();
    WebModule::installStandIns();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zorbel"));
    QApplication::setOrganizationName(QStringLiteral("Zorbel"));
    QApplication::setApplicationVersion(QStringLiteral(ZORBEL_VERSION));
    // A hidden window (tray mode) or the mini form never ends the program by itself.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    if (renderer == WindowRenderer::Kind::software)
        qDebug().noquote() << QStringLiteral("Window: this display has no direct rendering; drawing with the software renderer");
    // The stored site cookies are encrypted under a key that the desktop's keyring keeps.
    SecretStore::setInstance(std::make_shared<KeychainSecretStore>());

    ThemeNotifier themeNotifier;
    themeNotifier.setDark(true);
    DownloadProvider provider(&themeNotifier);

    // The root outlives the engine: the shell's bindings read it until the engine is gone.
    App root(&provider, &themeNotifier);
    QQmlApplicationEngine engine;

    // A termination the system asks for (SIGTERM at the end of the session, SIGINT, SIGHUP) takes
    // the tray's quit path: downloads paused, the history written, the icon removed.
    TerminationRequests termination;
    bool quitting = false;
    QObject::connect(&termination, &TerminationRequests::requested, &app, [&provider, &quitting](int signalNumber) {
        qDebug().noquote() << QStringLiteral("Termination requested (signal %1)").arg(signalNumber);
        if (std::exchange(quitting, true)) return;
        detach(provider.quitApp(), QStringLiteral("quit on request"));
    });
    // The session manager asks for unsaved data before the session ends.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&provider](QSessionManager &) { provider.history->flush(&provider.queue->tasks); });

    // However the program comes to end, a later copy hands it nothing more from then on.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { SingleInstanceService::stopListening(); });

    bool failed = false;
    startUp(&root, app.arguments().mid(1), &engine, &failed);
    const int code = failed ? 1 : app.exec();
    // However the loop ended, task changes still waiting for their delayed save are written.
    if (!failed) provider.history->flush(&provider.queue->tasks);
    // So do the preferences, while the application object exists: the process-wide store writes
    // nothing once it is gone.
    Preferences::instance()->flush();

    root.dispose();
    // The tray icon goes while the application object still exists.
    detach(TrayService::instance().dispose(), QStringLiteral("tray removal"));
    return code;
}
