/*
 * Draws a ring of twelve sectors in which one sector is lit and the ones behind it fade. A timer
 * moves the lit sector on every 80 ms and repaints, and SetAnimate starts or stops that timer.
 */
#include "app/BusyIndicator.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrano {

namespace {

constexpr int kFrameMs = 80;
constexpr qreal kSectorDegrees = 360.0 / BusyIndicator::kSectors;
constexpr qreal kGapDegrees = 6.0;

}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(kFrameMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Wraps at kSectors, so a full turn takes 12 × 80 ms = 960 ms.
        frame_ = (frame_ + 1) % kSectors;
        update();
    });
}

void BusyIndicator::SetAnimate(bool animate) {
    if (animate) {
        timer_.start();
    } else {
        timer_.stop();
    }
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal side = qMin(width(), height());
    const QRectF outer((width() - side) / 2, (height() - side) / 2, side, side);
    const qreal ringWidth = side * 0.22;
    const QRectF inner = outer.adjusted(ringWidth, ringWidth, -ringWidth, -ringWidth);
    for (int i = 0; i < kSectors; ++i) {
        // Clockwise from the top; the lit sector is opaque, those behind it fade out.
        const qreal sweep = -(kSectorDegrees - kGapDegrees);
        // For sector 0, sweep is −(30 − 6) = −24 and start is 90 + 12 = 102, so the arc runs
        // clockwise to 78 and is centred on the top.
        const qreal start = 90.0 - i * kSectorDegrees - sweep / 2;
        QPainterPath sector;
        sector.arcMoveTo(outer, start);
        sector.arcTo(outer, start, sweep);
        sector.arcTo(inner, start + sweep, -sweep);
        sector.closeSubpath();
        const int age = (frame_ - i + kSectors) % kSectors;
        QColor white(Qt::white);
        // Age 0 gives alpha 255, and the oldest, age 11, gives 255 − 11·180/12 = 90, so no sector
        // vanishes.
        white.setAlpha(255 - age * 180 / kSectors);
        painter.fillPath(sector, white);
    }
}

}  // namespace kestrano
