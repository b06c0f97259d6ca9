#include "app/app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QDebug>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include "app/notices.h"
#include "app/provider_qml.h"
#include "app/qml_types.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/preferences.h"
#include "desktop/mini_window_service.h"
#include "desktop/notification_service.h"
#include "desktop/protocol_registrar.h"
#include "desktop/quick_add_service.h"
#include "desktop/single_instance_service.h"
#include "desktop/window_state_service.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "platform/launch_at_login.h"
#include "platform/window.h"
#include "providers/download_provider.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "desktop/tray_service.h"

namespace zorbel {

namespace {

const QString kProduct = QStringLiteral("Zorbel");

QCoro::Task<void> passArguments(DownloadProvider *provider, QStringList args) {
    provider->handleIncomingArgs(args);
    co_return;
}

} // namespace

App::App(DownloadProvider *provider, ThemeNotifier *themeNotifier, QObject *parent)
    : QObject(parent), _provider(provider), _themeNotifier(themeNotifier) {
    // A change that cannot be written is lost at the end of the run (a setting), or a finished
    // download is fetched again at the next start (the list): the user is told where and why.
    Preferences::setSaveFailureHandler([](const QString &folder, const QString &reason) {
        Notices::instance().show(S::saveSettingsFailed(folder, reason), Notices::kProblemMs);
    });
    provider->history->onSaveFailed = [](const QString &folder, const QString &reason) {
        Notices::instance().show(S::saveHistoryFailed(folder, reason), Notices::kProblemMs);
    };
    // A list that starts empty because its file could not be read would say the user has none.
    provider->history->onLoadFailed = [](const QString &file, const QString &reason) {
        Notices::instance().show(S::historyUnreadable(file, reason), Notices::kProblemMs);
    };
}

App::~App() {
    dispose();
    Preferences::setSaveFailureHandler(nullptr);
    _provider->history->onSaveFailed = nullptr;
    _provider->history->onLoadFailed = nullptr;
}

void App::setStarted(bool started) {
    if (_started == started) return;
    _started = started;
    Q_EMIT startedChanged();
}

QCoro::Task<void> App::run(QStringList args, QQmlApplicationEngine *engine) {
    DownloadProvider *provider = _provider;
    args = SingleInstanceService::localArguments(args);

    // In a later copy this hands the arguments to the first copy and ends the process.
    // Tasks are built outside the co_await expression: GCC 12 may destroy temporaries of that
    // expression twice.
    QCoro::Task<void> claim =
        SingleInstanceService::init(args, [provider](QStringList list) { return passArguments(provider, std::move(list)); });
    co_await std::move(claim);

    // Provisional: the stored language replaces it when the settings are loaded.
    S::setLanguage(SettingsStore::_deviceLang());

    try {
        QString name = QCoreApplication::applicationName();
        if (name.isEmpty()) name = kProduct;
        LaunchAtLogin::setup(name, QCoreApplication::applicationFilePath());
    } catch (...) {
        // Launch at log-in is a convenience; start-up goes on without it.
    }

    // The shell's window, created hidden; its content starts below.
    if (!_qml) _qml = new ProviderQml(provider, this);
    registerQmlTypes(_qml, this);
    prepareQmlEngine(*engine);
    engine->load(QUrl(QStringLiteral("qrc:/Zorbel/Main.qml")));
    QQuickWindow *window = nullptr;
    for (QObject *object : engine->rootObjects())
        if ((window = qobject_cast<QQuickWindow *>(object))) break;
    if (!window) throw AppError(QStringLiteral("The main window could not be created"));
    MainWindow::set(window);
    applyWindowOptions(window);
    detach(showWindow(), QStringLiteral("window follow-up"));

    provider->destroyWindow = [window = QPointer<QQuickWindow>(window)] {
        if (window) window->hide();
        QCoreApplication::exit(0);
    };
    initState(window);

    setStarted(true);

    // From here a close waits for the provider's start-up (see startUp).
    _startingUp = true;
    afterFirstFrame(window, [this, args]() {
        // Nothing of it is needed for the first frame; xdg-mime alone runs some ten processes.
        ProtocolRegistrar::registerAll();
        detach(startUp(args), QStringLiteral("start-up"));
    });
}

QCoro::Task<void> App::startUp(QStringList args) {
    _startingUp = true;
    DownloadProvider *provider = _provider;
    const QPointer<App> alive(this);
    std::exception_ptr failure;
    try {
        co_await startProvider(provider, std::move(args),
                               [provider](QStringList list) { return provider->handleIncomingArgs(list); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        _startingUp = false;
        // A close made while the history was still unread is decided on what it holds.
        if (std::exchange(_closeWaiting, false)) detach(onWindowClose(), QStringLiteral("window close"));
    }
    if (failure) std::rethrow_exception(failure);
}

void App::afterFirstFrame(QQuickWindow *window, std::function<void()> start) {
    auto pending = std::make_shared<std::function<void()>>(std::move(start));
    auto once = [pending]() {
        if (*pending) std::exchange(*pending, nullptr)();
    };
    // Queued: the frame may end on the render thread, and the start-up belongs to this one.
    connect(window, &QQuickWindow::frameSwapped, this, once,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    singleShot(std::chrono::milliseconds(kFirstFrameWaitMs), this, once);
}

void App::applyWindowOptions(QWindow *window) {
    if (window->windowStates() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized))
        window->setWindowStates(Qt::WindowNoState);
    window->resize(kWidth, kHeight);
    window->setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
    window->setTitle(kProduct);
}

QCoro::Task<void> App::showWindow() {
    try {
        co_await WindowStateService::instance().restore();
        if (QWindow *window = MainWindow::get()) {
            window->show();
            window->requestActivate();
        }
        co_await WindowStateService::instance().applyPendingMaximize();
    } catch (...) {
    }
}

QCoro::Task<void> App::startProvider(DownloadProvider *provider, QStringList args,
                                     std::function<bool(QStringList)> handleArgs) {
    co_await provider->initialize();
    if (!args.isEmpty() && handleArgs) handleArgs(args);
    detach(QuickAddService::instance().init(provider->settings->quickAddHotkey,
                                            [provider](QString text) { provider->handleQuickAdd(text); }),
           QStringLiteral("quick-add hotkey"));
}

void App::initState(QWindow *window) {
    dispose();
    _window = window;
    if (!window) return;
    window->installEventFilter(this);
    _stateConnection = connect(window, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
        if (state == Qt::WindowMinimized) onWindowMinimize();
    });
    _mounted = true;
}

void App::dispose() {
    if (_window) _window->removeEventFilter(this);
    disconnect(_stateConnection);
    _window = nullptr;
    _mounted = false;
}

bool App::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window && event->type() == QEvent::Close) {
        // Closing is ours to decide: the window stays until onWindowClose ends the program.
        event->ignore();
        detach(onWindowClose(), QStringLiteral("window close"));
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> App::onWindowClose() {
    co_await WindowStateService::instance().flush();
    if (!_mounted) co_return;
    if (_startingUp) {
        // Before the start-up has read the settings, the tray and the stored downloads, "nothing in
        // hand" and "no tray" would both be guesses: the close is decided once it has.
        _closeWaiting = true;
        co_return;
    }
    if (_provider->settings->minimizeToTray) {
        if (!TrayService::instance().isShown()) {
            // Hidden only while a tray icon is really shown: without one a hidden window could
            // never be brought back, nor the program ended. With nothing to keep going, the close
            // is a close; otherwise the window goes to the taskbar and the downloads go on (the
            // taskbar or a second start of Zorbel brings it back). The first such close asks, so
            // the user learns where it went and may quit instead.
            if (!_provider->hasWorkInHand()) {
                endByClose();
                co_return;
            }
            if (!keepRunningWithoutTray && isSignalConnected(QMetaMethod::fromSignal(&App::closeWithoutTrayAsked))) {
                // The mini form's strip has no room for the question: it is asked in the full window.
                if (MiniWindowService::instance().visible()) {
                    QCoro::Task<void> restoring = MiniWindowService::instance().close();
                    co_await std::move(restoring);
                    if (!_mounted) co_return;
                }
                Q_EMIT closeWithoutTrayAsked();
                co_return;
            }
            if (_window) _window->showMinimized();
            co_return;
        }
        if (_window) _window->hide();
        if (!trayToastShown) {
            trayToastShown = true;
            QCoro::Task<void> toast = NotificationService::show(kProduct, S::minimizedToTrayToast());
            co_await std::move(toast);
        }
        co_return;
    }
    endByClose();
}

void App::answerCloseWithoutTray(bool quit) {
    if (!_mounted) return;
    if (quit) {
        // The question promised the downloads paused: all the work that made it ask is held, not
        // only the transfers running this moment.
        _provider->pauseAllWork();
        detach(_provider->quitApp(), QStringLiteral("quit"));
        return;
    }
    keepRunningWithoutTray = true;
    if (_window) _window->showMinimized();
}

void App::endByClose() {
    // The program ends here: a later copy no longer hands it links (it takes this one's place), and
    // task changes still waiting for their delayed save are written first.
    SingleInstanceService::stopListening();
    try {
        _provider->history->flush(&_provider->queue->tasks);
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("Close: history flush failed: ") + errorText(e);
    }
    if (_provider->destroyWindow) _provider->destroyWindow();
}

void App::onWindowMinimize() {
    if (_provider->settings->floatingWindow && _provider->activeCount() > 0)
        detach(MiniWindowService::instance().show(), QStringLiteral("mini window"));
}

} // namespace zorbel
