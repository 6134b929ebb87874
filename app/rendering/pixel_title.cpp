#include "pixel_title.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "pixel_font.h"

namespace quorvel::app {

PixelTitle::PixelTitle(QQuickItem* parent) : QQuickPaintedItem(parent) { Measure(); }

void PixelTitle::setTextSize(double value) {
  if (textSize_ == value) return;
  textSize_ = value;
  Q_EMIT textSizeChanged();
  Measure();
  update();
}

void PixelTitle::setPixelScale(double value) {
  if (pixelScale_ == value) return;
  pixelScale_ = value;
  Q_EMIT pixelScaleChanged();
  Measure();
  update();
}

void PixelTitle::Measure() {
  geometry_.clear();
  drawnParts_.clear();
  const double s = pixelScale_;
  // Fonts take whole pixel sizes: the letters are built at the nearest one and scaled to the exact size.
  const int pixelSize = std::max(1, static_cast<int>(std::lround(textSize_)));
  const double stretch = textSize_ > 0 ? textSize_ / pixelSize : 0;
  QFont font(PixelFontFamily());
  font.setPixelSize(pixelSize);
  font.setWeight(QFont::Bold);
  font.setStyle(QFont::StyleNormal);
  font.setStretch(QFont::Unstretched);
  const QFontMetricsF metrics(font);
  QPointF origin(s, s);  // the top-left corner of each part's line
  QRectF bounds;
  for (const Part& part : kParts) {
    const QString text = QString::fromUtf8(part.text);
    QPainterPath letters;
    letters.addText(QPointF(0, metrics.ascent()), font, text);
    // Each dot of the font is its own square outline: filled by winding, touching dots never cancel out.
    letters.setFillRule(Qt::WindingFill);
    letters = QTransform::fromScale(stretch, stretch).map(letters);
    letters.translate(origin);
    origin.rx() += metrics.horizontalAdvance(text) * stretch;
    if (letters.isEmpty()) continue;
    bounds = bounds.united(letters.boundingRect());
    geometry_.push_back(letters);
    drawnParts_.push_back(&part);
  }
  if (geometry_.empty()) {
    setImplicitSize(0, 0);
    return;
  }
  setImplicitSize(bounds.right() + 2 * s, bounds.bottom() + 3 * s);
}

void PixelTitle::paint(QPainter* painter) {
  const double s = pixelScale_;
  // Without antialiasing the dots keep sharp edges and no seams show where two of them meet.
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setPen(Qt::NoPen);
  // Twelve copies of the letters, one pixel around them and two below, make the outline.
  painter->setBrush(QColor::fromRgba(kOutline));
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 2; ++dy) {
      painter->save();
      painter->translate(dx * s, dy * s);
      for (const QPainterPath& letters : geometry_) painter->drawPath(letters);
      painter->restore();
    }
  }
  for (size_t i = 0; i < geometry_.size(); ++i) {
    const QPainterPath& letters = geometry_[i];
    painter->fillPath(letters, QColor::fromRgba(drawnParts_[i]->main));
    const QRectF box = letters.boundingRect();
    painter->save();
    painter->setClipRect(QRectF(0, 0, width(), box.top() + kTopShare * box.height()));
    painter->fillPath(letters, QColor::fromRgba(drawnParts_[i]->top));
    painter->restore();
  }
}

}  // namespace quorvel::app
