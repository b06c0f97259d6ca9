#pragma once

// The root of the user interface: it publishes the theme notifier, the provider and the texts to the
// QML shell, starts the shell's content, and listens to the main window (close and minimise). It
// also runs the start-up of the program once the toolkit and the two notifiers exist.
//
// The root and its state are one object here: trayToastShown lives as long as it, that is, one run.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>

class QQuickWindow;

#include <functional>

#include <qcoro/qcorotask.h>

class QQmlApplicationEngine;

namespace zorbel {

class DownloadProvider;
class ProviderQml;
class ThemeNotifier;

class App : public QObject {
    Q_OBJECT
    // The shell's content is shown once the user interface has started.
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)

public:
    static constexpr int kWidth = 860;
    static constexpr int kHeight = 600;
    static constexpr int kMinimumWidth = 700;
    static constexpr int kMinimumHeight = 500;

    App(DownloadProvider *provider, ThemeNotifier *themeNotifier, QObject *parent = nullptr);
    ~App() override;

    // The start-up after the toolkit and the two notifiers exist: the single-instance check (a
    // later copy hands its arguments over and ends there), the provisional language, the link
    // registrations, launch at log-in, the window, close interception, the shell's content, and
    // the provider's start-up, which is not awaited. The provider starts once the window has shown
    // its first frame (or kFirstFrameWaitMs after the window's content was started, whichever
    // comes first): reading a long history never holds back the window's first picture.
    QCoro::Task<void> run(QStringList args, QQmlApplicationEngine *engine);
    static constexpr int kFirstFrameWaitMs = 1000;
    // Calls start once: after the window's first frame or kFirstFrameWaitMs, whichever is first.
    void afterFirstFrame(QQuickWindow *window, std::function<void()> start);

    // Leaves full screen, maximised and minimised states, then sets 860 × 600, minimum 700 × 500,
    // title "Zorbel".
    static void applyWindowOptions(QWindow *window);
    // The follow-up once the window is ready: saved bounds, shown, focused, maximised again when
    // it was. Its failures are not reported.
    static QCoro::Task<void> showWindow();
    // initialize(); once it has completed: the arguments (when any) to handleArgs, then the
    // quick-add hotkey set up as set (not awaited).
    static QCoro::Task<void> startProvider(DownloadProvider *provider, QStringList args,
                                           std::function<bool(QStringList)> handleArgs);
    // The program's own start of the provider (startProvider with its handlers). Until it has
    // ended, well or not, the window's close is held: the settings, the tray and the stored list
    // of downloads it is decided on are not read yet. A close made meanwhile is decided then.
    QCoro::Task<void> startUp(QStringList args);

    // ---- the main window's listener ----
    // Listens to the window: its close button raises onWindowClose instead of closing it, a
    // minimise raises onWindowMinimize.
    void initState(QWindow *window);
    // Stops listening.
    void dispose();
    QCoro::Task<void> onWindowClose();
    void onWindowMinimize();
    // The screens' answer to closeWithoutTrayAsked: quit (the tray's quit path), or keep the
    // downloads going with the window minimised, which later closes in this run then do at once.
    Q_INVOKABLE void answerCloseWithoutTray(bool quit);

    bool trayToastShown = false;
    // Closing with "Minimize to tray on close" on, on a desktop without a tray, while work is in
    // hand: the user was told where the window goes and chose to keep it running.
    bool keepRunningWithoutTray = false;

    bool started() const { return _started; }
    void setStarted(bool started);

Q_SIGNALS:
    void startedChanged();
    // The window is being closed with "Minimize to tray on close" on, no tray icon to bring it back
    // from, and downloads in hand: the screens ask whether to quit or keep downloading minimised,
    // and answer through answerCloseWithoutTray. Without a screen listening the window minimises.
    void closeWithoutTrayAsked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The end of the program by its close button: pending history written, then the window goes.
    void endByClose();

    DownloadProvider *_provider;
    ProviderQml *_qml = nullptr; // the provider as QML sees it
    ThemeNotifier *_themeNotifier;
    QPointer<QWindow> _window;
    QMetaObject::Connection _stateConnection;
    bool _mounted = false;
    bool _started = false;
    // The provider's start-up is due or under way, and a close is waiting for its end.
    bool _startingUp = false;
    bool _closeWaiting = false;
};

} // namespace zorbel
