/*
 * Puts an icon with a menu in the desktop's tray and routes its events back into the program.
 * init() connects the icon's signals and shows it; menu keys then go through trigger() to a
 * callback or to showWindow(), and update() and idle() change the tooltip. _initialised records
 * that init() ran, _setUp that an icon is really up, and the tooltip methods do nothing without
 * the latter. dispose() and setIcon() clear both, which lets init() run again.
 */
#include "desktop/tray_service.h"

#include <QDebug>
#include <QGuiApplication>
#include <QWindow>
#include <QPainter>
#include <QPixmap>

#include "core/async.h"
#include "core/clock.h"
#include "desktop/window_state_service.h"
#include "l10n/strings.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace zorbel {

namespace {

const QString kProduct = QStringLiteral("Zorbel");

QIcon trayIcon() {
    // The program's logo from its resources (the QML module's assets), else the theme's, else drawn.
    const QIcon logo(QStringLiteral(":/assets/icon/zorbel_logo.png"));
    // The logo is judged by the sizes it can supply; with none, the next source is tried.
    if (!logo.availableSizes().isEmpty()) return logo;
    QIcon themed = QIcon::fromTheme(QStringLiteral("zorbel"));
    if (!themed.isNull()) return themed;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x8B, 0x7C, 0xFF));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 60, 60);
    p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A white arrow over the disc: the shaft runs down from y 16, both head strokes meet at (32,
    // 43), and a bar lies beneath at y 49.
    p.drawLine(32, 16, 32, 42);
    p.drawLine(20, 31, 32, 43);
    p.drawLine(44, 31, 32, 43);
    p.drawLine(19, 49, 45, 49);
    return QIcon(pixmap);
}

} // namespace

TrayService &TrayService::instance() {
    static TrayService service(TrayIcon::create());
    return service;
}

TrayService::TrayService(std::unique_ptr<TrayIcon> icon) : _icon(std::move(icon)) {}
TrayService::~TrayService() = default;

QCoro::Task<void> TrayService::init() {
    if (_initialised) co_return;
    // Set before the tray test, so on a desktop without a tray further calls return at once until
    // dispose() or setIcon() clears it.
    _initialised = true;
    // The application type first: asking for the tray without a GUI application crashes.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || !_icon || !_icon->available()) {
        // Without a tray the program runs on without one (and closing the window ends it).
        if (!_saidNoTray) qDebug().noquote() << QStringLiteral("Tray: this desktop shows no tray icons; running without one");
        // Neither dispose() nor setIcon() resets this, so the message is logged once per service.
        _saidNoTray = true;
        co_return;
    }
    QObject::connect(_icon.get(), &TrayIcon::menuTriggered, _icon.get(), [this](const QString &key) { trigger(key); });
    QObject::connect(_icon.get(), &TrayIcon::activated, _icon.get(), [this]() { detach(showWindow(), QStringLiteral("tray show")); });
    // The keys must match those compared in trigger(); a key unknown there does nothing. The
    // labels are fetched at this call, in the language set by then.
    _icon->show(trayIcon(), {{QStringLiteral("show"), S::trayShow()},
                             {QString(), QString()},
                             {QStringLiteral("pause_all"), S::trayPauseAll()},
                             {QStringLiteral("resume_all"), S::trayResumeAll()},
                             {QStringLiteral("open_folder"), S::trayOpenFolder()},
                             {QString(), QString()},
                             {QStringLiteral("quit"), S::trayQuit()}});
    _icon->setToolTip(kProduct);
    _setUp = true;
}

void TrayService::trigger(const QString &key) {
    // Holds a copy of the callback, so a handler may reassign its own member while it runs. An
    // unset callback leaves this empty and the click has no effect.
    std::function<void()> fn;
    if (key == QLatin1String("show")) detach(showWindow(), QStringLiteral("tray show"));
    else if (key == QLatin1String("pause_all")) fn = onPauseAll;
    else if (key == QLatin1String("resume_all")) fn = onResumeAll;
    else if (key == QLatin1String("open_folder")) fn = onOpenFolder;
    else if (key == QLatin1String("quit")) fn = onQuit;
    if (fn) fn();
}

void TrayService::update(const QString &text) {
    if (!_setUp) return;
    if (text == _lastText) return;
    const qint64 now = Clock::monotonicMs();
    // A text that comes too early is dropped, not queued, so the caller has to send it again.
    // After a change at 10000 ms, one at 11400 is dropped (1400 < 1500) and one at 11500 is shown.
    if (_lastChangeMs && now - *_lastChangeMs < kTooltipInterval.count()) return;
    _lastText = text;
    _lastChangeMs = now;
    _icon->setToolTip(text.isEmpty() ? kProduct : text);
}

void TrayService::idle() {
    if (!_setUp) return;
    // _lastChangeMs stays as it is, so an update() soon after still waits out the interval from
    // the last accepted text.
    _lastText.clear();
    _icon->setToolTip(kProduct);
}

QCoro::Task<void> TrayService::dispose() {
    if (_setUp) {
        // Removes the connections made in init(); otherwise a later init() on the same icon would
        // add a second set and each click would act twice.
        QObject::disconnect(_icon.get(), nullptr, _icon.get(), nullptr);
        _icon->remove();
        _setUp = false;
    }
    // A later init sets everything up again.
    _initialised = false;
    co_return;
}

QCoro::Task<void> TrayService::showWindow() {
    QWindow *window = MainWindow::get();
    if (!window) co_return;
    // Clears just the minimised bit, so a maximised window comes back maximised.
    if (window->windowStates() & Qt::WindowMinimized) window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    auto fitting = WindowStateService::instance().ensureOnScreen();
    co_await std::move(fitting);
    // Fetched again because the window may have gone during the await above.
    if (QWindow *w = MainWindow::get()) {
        w->raise();
        w->requestActivate();
    }
}

void TrayService::setIcon(std::unique_ptr<TrayIcon> icon) {
    if (_setUp) {
        QObject::disconnect(_icon.get(), nullptr, _icon.get(), nullptr);
        _icon->remove();
    }
    _icon = std::move(icon);
    _initialised = false;
    _setUp = false;
    _lastText.clear();
    // Without a last change time, the first text for the new tray is not held back by the old
    // one's interval.
    _lastChangeMs.reset();
}

// Asks the icon each time, as the desktop's tray can vanish after init().
bool TrayService::isShown() const { return _setUp && _icon && _icon->available(); }

QString TrayService::toolTip() const { return _setUp ? _icon->toolTip() : QString(); }

} // namespace zorbel
