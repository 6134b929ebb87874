/*
 * Draws a stepped, pixel-style frame and fits a single content item inside it. Sizes flow both
 * ways: Measure turns the content's implicit size into the frame's own, while Arrange places the
 * content within the size the frame actually got. Setters store the value, emit their signal and
 * then redo only what the value affects. Painting layers shadow, border, fill and highlight from
 * back to front, each covering part of the one before.
 */
#include "pixel_frame.h"

#include <QPainter>
#include <QPolygonF>
#include <algorithm>

namespace quorvel::app {

// One closed outline with a square step of `corner` cut from each corner. The pen is switched off
// because a stroke would spread beyond the box, and save and restore keep the caller's pen and
// brush as they were.
void NotchedBox(QPainter& painter, const QRectF& box, double corner, const QColor& color) {
  const double x = box.x(), y = box.y(), w = box.width(), h = box.height(), c = corner;
  const QPolygonF outline{{
      {x + c, y},
      {x + w - c, y},
      {x + w - c, y + c},
      {x + w, y + c},
      {x + w, y + h - c},
      {x + w - c, y + h - c},
      {x + w - c, y + h},
      {x + c, y + h},
      {x + c, y + h - c},
      {x, y + h - c},
      {x, y + c},
      {x + c, y + c},
  }};
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawPolygon(outline);
  painter.restore();
}

// The same shape from three rectangles that do not overlap, so a translucent colour is not blended
// twice. A 10 x 10 box with corner 2 gives a middle of 6 x 10 and two sides of 2 x 6. `corner`
// should be at most half of either side.
void NotchedFill(QPainter& painter, const QRectF& box, double corner, const QColor& color) {
  const double x = box.x(), y = box.y(), w = box.width(), h = box.height(), c = corner;
  if (w <= 0 || h <= 0) return;
  painter.fillRect(QRectF(x + c, y, w - 2 * c, h), color);
  painter.fillRect(QRectF(x, y + c, c, h - 2 * c), color);
  painter.fillRect(QRectF(x + w - c, y + c, c, h - 2 * c), color);
}

PixelFrame::PixelFrame(QQuickItem* parent) : QQuickPaintedItem(parent) { Measure(); }

// The colour setters only repaint, since colours play no part in the layout. Returning early on an
// equal value avoids needless change signals to bindings.
void PixelFrame::setFill(const QColor& value) {
  if (fill_ == value) return;
  fill_ = value;
  Q_EMIT fillChanged();
  update();
}

void PixelFrame::setBorder(const QColor& value) {
  if (border_ == value) return;
  border_ = value;
  Q_EMIT borderChanged();
  update();
}

void PixelFrame::setShadow(const QColor& value) {
  if (shadow_ == value) return;
  shadow_ = value;
  Q_EMIT shadowChanged();
  update();
}

void PixelFrame::setHighlight(const QColor& value) {
  if (highlight_ == value) return;
  highlight_ = value;
  Q_EMIT highlightChanged();
  update();
}

void PixelFrame::setPixelScale(double value) {
  if (pixelScale_ == value) return;
  pixelScale_ = value;
  Q_EMIT pixelScaleChanged();
  // Arrange is called explicitly because a frame with a fixed size does not resize when its
  // implicit size changes, so geometryChange would not do it.
  Measure();
  Arrange();
  update();
}

void PixelFrame::setDepth(int value) {
  if (depth_ == value) return;
  depth_ = value;
  Q_EMIT depthChanged();
  Measure();
  Arrange();
  update();
}

// paint gives the box the same height in both states and only shifts it, so the content moves
// along without a new measurement.
void PixelFrame::setSunken(bool value) {
  if (sunken_ == value) return;
  sunken_ = value;
  Q_EMIT sunkenChanged();
  Arrange();
  update();
}

// Needs no repaint of the frame, as paint does not use the padding.
void PixelFrame::setPadding(double value) {
  if (padding_ == value) return;
  padding_ = value;
  Q_EMIT paddingChanged();
  Measure();
  Arrange();
}

void PixelFrame::setContentItem(QQuickItem* item) {
  if (contentItem_ == item) return;
  if (contentItem_ != nullptr) {
    disconnect(contentItem_, nullptr, this, nullptr);
    // The old item is released only if it still sits in this frame; it may have been given another
    // parent since. setParentItem sets the visual parent and does not transfer ownership.
    if (contentItem_->parentItem() == this) contentItem_->setParentItem(nullptr);
  }
  contentItem_ = item;
  if (item != nullptr) {
    item->setParentItem(this);
    // A new implicit size only leads to a new measurement. If the frame then resizes,
    // geometryChange arranges the content.
    connect(item, &QQuickItem::implicitWidthChanged, this, &PixelFrame::Measure);
    connect(item, &QQuickItem::implicitHeightChanged, this, &PixelFrame::Measure);
    connect(item, &QObject::destroyed, this, [this] {
      Measure();
      Q_EMIT contentItemChanged();
    });
  }
  Q_EMIT contentItemChanged();
  Measure();
  Arrange();
}

void PixelFrame::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // A pure move leaves the content alone, because its position is relative to the frame.
  if (newGeometry.size() != oldGeometry.size()) Arrange();
}

void PixelFrame::Measure() {
  const double childWidth = contentItem_ != nullptr ? contentItem_->implicitWidth() : 0;
  const double childHeight = contentItem_ != nullptr ? contentItem_->implicitHeight() : 0;
  setImplicitSize(childWidth + 2 * SideThickness() + 2 * padding_,
                  childHeight + SideThickness() + BottomThickness() + 2 * padding_);
}

void PixelFrame::Arrange() {
  if (contentItem_ == nullptr) return;
  const double inset = SideThickness() + padding_;
  contentItem_->setPosition(QPointF(inset, inset + (sunken_ ? pixelScale_ * depth_ : 0)));
  // Clamped at zero, so a frame smaller than its edges and padding does not give the content a
  // negative size.
  contentItem_->setSize(QSizeF(std::max(0.0, width() - 2 * inset),
                               std::max(0.0, height() - SideThickness() - BottomThickness() - 2 * padding_)));
}

// The box leaves `drop` free below it, or above it when sunken. With scale 2, depth 3 and a 40 x
// 30 item, drop is 6 and the box is 40 x 24, starting at y 0 raised or y 6 sunken.
void PixelFrame::paint(QPainter* painter) {
  const double s = pixelScale_;
  const double drop = s * depth_;
  const double offset = sunken_ ? drop : 0;
  const QRectF box(0, offset, width(), height() - drop);
  // Below four scaled pixels a side, the border and the notched fill inside it have no room, so
  // nothing is drawn.
  if (box.width() < 4 * s || box.height() < 4 * s) return;
  painter->setRenderHint(QPainter::Antialiasing, false);
  // The raised box's shadow is the same shape moved down by `drop`, ending at the item's bottom
  // edge. A sunken box already occupies that place and has none.
  if (shadow_.isValid() && depth_ > 0 && !sunken_) NotchedBox(*painter, box.translated(0, drop), s, shadow_);
  if (border_.isValid()) NotchedBox(*painter, box, s, border_);
  if (fill_.isValid()) NotchedBox(*painter, box.adjusted(s, s, -s, -s), s, fill_);
  // Covers the fill's top row between its notches: at scale 2 and width 40 the fill's top edge
  // runs from x 4 to 36, which is the highlight's 32 pixels.
  if (highlight_.isValid()) painter->fillRect(QRectF(2 * s, offset + s, width() - 4 * s, s), highlight_);
}

}  // namespace quorvel::app
