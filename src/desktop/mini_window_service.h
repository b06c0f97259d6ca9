#pragma once

// The mini form: the main window shrunk to a small always-on-top strip in the bottom-right corner
// that shows the current download. There is no second window: the main window is reshaped step by
// step and back, and the shell shows MiniWindow (the normal screens hidden) while `visible` is true.

#include <QObject>
#include <QRect>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace zorbel {

// What the mini window shows of the current download.
struct MiniProgress {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(double percent MEMBER percent)
    Q_PROPERTY(QString speed MEMBER speed)
    Q_PROPERTY(bool paused MEMBER paused)
public:
    QString id;
    QString title;
    double percent = 0;
    QString speed;
    bool paused = false;
    bool operator==(const MiniProgress &) const = default;
};

class MiniWindowService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)
    // The MiniProgress shown, or null when there is none.
    Q_PROPERTY(QVariant progress READ progressValue NOTIFY progressChanged)
public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 120;
    static constexpr int kFullMinimumWidth = 700;
    static constexpr int kFullMinimumHeight = 500;

    static MiniWindowService &instance();

    bool visible() const { return _visible; }
    // The figures shown; empty ones when there are none.
    MiniProgress progress() const { return _progress.value_or(MiniProgress{}); }
    bool hasProgress() const { return _progress.has_value(); }
    QVariant progressValue() const { return _progress ? QVariant::fromValue(*_progress) : QVariant(); }
    // Bounds of the full window taken when the mini form began (kept after the return).
    std::optional<QRect> savedBounds() const { return _savedBounds; }

    // Queued behind any window change still running: turns the main window into the mini form.
    QCoro::Task<void> show();
    // Queued likewise: gives the main window back its full form.
    QCoro::Task<void> close();
    // The strip's restore action: back to the full window (close(), not awaited).
    Q_INVOKABLE void restore();

    // Only while the mini form is shown: publishes the figures.
    void update(const QString &id, bool paused, const QString &speed, const QString &title, double percent);

signals:
    void visibleChanged();
    void progressChanged();

private:
    MiniWindowService() = default;
    static QCoro::Task<void> doShow(MiniWindowService *self);
    static QCoro::Task<void> doClose(MiniWindowService *self);
    // Awaits one window change; a failure is logged with the step's name and the sequence goes on.
    static QCoro::Task<void> step(QString name, std::function<QCoro::Task<void>()> action);
    static QCoro::Task<void> step(QString name, std::function<void()> action);
    void setVisible(bool visible);

    bool _visible = false;
    bool _active = false;
    std::optional<MiniProgress> _progress;
    std::optional<QRect> _savedBounds;
    SerialChain _changes;
};

} // namespace zorbel
