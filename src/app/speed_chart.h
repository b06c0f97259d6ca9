#pragma once

// A task's speed sparkline (the QML type SpeedChart): one point per sample at (index, sample), the
// oldest first, over the full width; the vertical axis runs from 0 to 1.2 times the largest sample
// (1 when no sample is above 0). A line in the brand colour, 1.5 wide, with the area under it filled
// from the brand colour at 25 % to transparent. No grid, frame, labels, touch or animation. With
// fewer than two samples it draws nothing and takes no space (implicit height 0, else 36).

#include <QList>
#include <QQuickPaintedItem>
#include <QVariantList>

namespace zorbel {

class SpeedChart : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY samplesChanged)
    Q_PROPERTY(double yMax READ yMax NOTIFY samplesChanged)
    // At least two samples: the chart draws and takes its height.
    Q_PROPERTY(bool drawn READ drawn NOTIFY samplesChanged)

public:
    static constexpr double kHeight = 36;

    explicit SpeedChart(QQuickItem *parent = nullptr);

    QVariantList samples() const { return _input; }
    void setSamples(const QVariantList &samples);
    double yMax() const { return yMaxFor(_samples); }
    bool drawn() const { return _samples.size() >= 2; }

    // The top of the vertical axis for these samples.
    static double yMaxFor(const QList<double> &samples);

    void paint(QPainter *painter) override;

signals:
    void samplesChanged();

private:
    QVariantList _input;
    QList<double> _samples; // finite values; anything else counts as 0
};

} // namespace zorbel
