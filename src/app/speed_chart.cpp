/*
 * Turns the samples set from QML into finite doubles and paints them as a line over a fading area.
 * New values enter through setSamples, which updates the implicit height, asks for a repaint and
 * signals the change; paint only reads them. The axis top is derived from the current samples, so
 * the curve rescales with them.
 */
#include "app/speed_chart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/app_theme.h"

namespace zorbel {

SpeedChart::SpeedChart(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setImplicitHeight(0);
}

void SpeedChart::setSamples(const QVariantList &samples) {
    QList<double> values;
    values.reserve(samples.size());
    for (const QVariant &v : samples) {
        bool ok = false;
        const double d = v.toDouble(&ok);
        // A bad value becomes 0 instead of being skipped, which keeps the number of points and
        // their spacing.
        values.append(ok && std::isfinite(d) ? d : 0.0);
    }
    _input = samples;
    // Compares the converted values, so "5" after 5 causes no repaint. A NaN never equals itself
    // and would defeat this check had it not been replaced above.
    if (values == _samples) return;
    _samples = std::move(values);
    setImplicitHeight(drawn() ? kHeight : 0);
    update();
    emit samplesChanged();
}

double SpeedChart::yMaxFor(const QList<double> &samples) {
    double largest = 0;
    for (double s : samples) largest = std::max(largest, s);
    // 1.2 times, written as 6/5 so that whole samples give whole tops (50 -> 60).
    return largest > 0 ? largest * 6.0 / 5.0 : 1.0;
}

void SpeedChart::paint(QPainter *painter) {
    const qsizetype n = _samples.size();
    // Two points are the least that make a line, and n - 1 is a divisor below.
    if (n < 2 || width() <= 0 || height() <= 0) return;
    const double top = yMax();
    const double w = width();
    const double h = height();
    const auto point = [&](qsizetype i) {
        const double x = w * double(i) / double(n - 1);
        // y grows downwards, hence the subtraction: with a largest sample of 50 the top is 60, and
        // at height 36 that sample lies at 36 - 50/60 * 36 = 6. Negative samples are held at the
        // bottom edge.
        const double y = h - std::clamp(_samples[i] / top, 0.0, 1.0) * h;
        return QPointF(x, y);
    };

    QPainterPath line;
    line.moveTo(point(0));
    for (qsizetype i = 1; i < n; ++i) line.lineTo(point(i));

    QPainterPath area = line;
    // Down to the bottom right corner and back to the bottom left, so that the fill reaches the
    // base while the stroked line stays open.
    area.lineTo(w, h);
    area.lineTo(0, h);
    area.closeSubpath();

    QColor brand = QColor::fromRgba(AppTheme::primary);
    QColor fillTop = brand;
    fillTop.setAlphaF(0.25);
    QColor fillBottom = brand;
    fillBottom.setAlphaF(0.0);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, fillTop);
    fill.setColorAt(1, fillBottom);

    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->fillPath(area, fill);
    QPen pen(brand, 1.5);
    pen.setJoinStyle(Qt::MiterJoin);
    painter->strokePath(line, pen);
}

} // namespace zorbel
