#pragma once

// The floating snack bar's notice (the singleton Notices of the module Zorbel): one at a time, a new
// one replaces the current one, each shown for its own time: 2 s, 1 s for the copy notice, 3 s for
// a copied folder path. The QML SnackBar shows what is current. The time runs on the Clock.

#include "core/clock.h"
#include <QObject>
#include <QString>
#include <QTimer>

namespace zorbel {

class Notices : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentText READ currentText NOTIFY currentChanged)
    Q_PROPERTY(int durationMs READ durationMs NOTIFY currentChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
    // Raised with every notice shown, so a repeated text still counts as a new notice.
    Q_PROPERTY(int serial READ serial NOTIFY currentChanged)
    Q_PROPERTY(int normalMs READ normalMs CONSTANT)
    Q_PROPERTY(int copiedMs READ copiedMs CONSTANT)
    Q_PROPERTY(int pathMs READ pathMs CONSTANT)

public:
    static constexpr int kNormalMs = 2000;
    static constexpr int kCopiedMs = 1000;
    static constexpr int kPathMs = 3000;

    static Notices &instance();

    QString currentText() const { return _text; }
    int durationMs() const { return _durationMs; }
    bool showing() const { return !_text.isEmpty(); }
    int serial() const { return _serial; }
    int normalMs() const { return kNormalMs; }
    int copiedMs() const { return kCopiedMs; }
    int pathMs() const { return kPathMs; }

    // Shows the text for ms (2000 when not given), replacing what is shown.
    Q_INVOKABLE void show(const QString &text, int ms = kNormalMs);
    Q_INVOKABLE void hide();

signals:
    void currentChanged();

private:
    Notices();

    QString _text;
    int _durationMs = 0;
    int _serial = 0;
    ClockTimer _timer;
};

} // namespace zorbel
