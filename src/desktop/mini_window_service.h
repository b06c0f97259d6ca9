#pragma once

// The mini form: the main window shrunk to a small always-on-top strip that shows the current
// download. The shell shows MiniWindow while `visible` is true.

#include <QObject>
#include <QRect>
#include <QString>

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
    Q_PROPERTY(zorbel::MiniProgress progress READ progress NOTIFY progressChanged)
public:
    static constexpr int kWidth = 340;
    static constexpr int kHeight = 120;

    static MiniWindowService &instance();

    bool visible() const { return _visible; }
    MiniProgress progress() const { return _progress; }

    // Queued behind any window change still running: turns the main window into the mini form.
    QCoro::Task<void> show();
    // Queued likewise: when the mini form is shown, gives the main window back its frame, minimum
    // size and bounds, shows, and focuses it; otherwise nothing.
    QCoro::Task<void> close();
    // Only while the mini form is shown: publishes the figures.
    void update(const QString &id, bool paused, const QString &speed, const QString &title, double percent);

signals:
    void visibleChanged();
    void progressChanged();

private:
    static QCoro::Task<void> doShow(MiniWindowService *self);
    static QCoro::Task<void> doClose(MiniWindowService *self);

    bool _visible = false;
    MiniProgress _progress;
    SerialChain _changes;
    std::optional<QRect> _savedBounds;
    QSize _savedMinimum;
    Qt::WindowFlags _savedFlags;
};

} // namespace zorbel
