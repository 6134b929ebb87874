/*
 * Paints the bar from its properties and a frame time, and keeps that time running only while it
 * matters. Whatever can start or stop the motion, such as a new value, width, window or
 * visibility, goes through FollowFrames, which connects to the window's frames or lets go of them.
 * The cell arithmetic sits in static functions that depend on their arguments alone, so painting
 * and the decision to animate share the same counts.
 */
#include "pixel_progress_bar.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

#include "pixel_frame.h"

namespace quorvel::app {
namespace {

// The light that moves along the lit cells and tops each of them.
QColor Sheen() {
  QColor sheen(Qt::white);
  sheen.setAlphaF(0.45);
  return sheen;
}

}  // namespace

PixelProgressBar::PixelProgressBar(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Six pixels high: border, margin, two pixels of cell, margin, border.
  setImplicitSize(kDefaultWidth, 6 * pixelScale_);
}

void PixelProgressBar::setValue(double value) {
  if (value_ == value) return;
  value_ = value;
  Q_EMIT valueChanged();
  FollowFrames(window());
  update();
}

void PixelProgressBar::setIndeterminate(bool value) {
  if (indeterminate_ == value) return;
  indeterminate_ = value;
  Q_EMIT indeterminateChanged();
  FollowFrames(window());
  update();
}

void PixelProgressBar::setFill(const QColor& value) {
  if (fill_ == value) return;
  fill_ = value;
  Q_EMIT fillChanged();
  FollowFrames(window());
  update();
}

void PixelProgressBar::setTrack(const QColor& value) {
  if (track_ == value) return;
  track_ = value;
  Q_EMIT trackChanged();
  update();
}

void PixelProgressBar::setBorder(const QColor& value) {
  if (border_ == value) return;
  border_ = value;
  Q_EMIT borderChanged();
  update();
}

void PixelProgressBar::setPixelScale(double value) {
  if (pixelScale_ == value) return;
  pixelScale_ = value;
  Q_EMIT pixelScaleChanged();
  setImplicitHeight(6 * pixelScale_);
  FollowFrames(window());
  update();
}

int PixelProgressBar::CellCount(double width, double scale) {
  if (scale <= 0) return 0;
  const double barWidth = std::floor(width / scale) * scale;
  const double innerWidth = barWidth - 2 * scale;
  // Each cell counts with the gap after it, and the one scale taken off is the left margin. Width
  // 120 at scale 3 leaves 114 inside, and (114 - 3) / 12 = 9.25 gives 9 cells.
  return std::max(0, static_cast<int>(std::floor((innerWidth - scale) / (4 * scale))));
}

int PixelProgressBar::Head(int cells, double seconds) {
  // The cycle is six steps longer than the row, so Head - 3 starts and ends beyond the cells and
  // the block enters and leaves completely. With 9 cells at 1.5 seconds, 18 mod 15 = 3 puts the
  // centre on cell 0.
  return static_cast<int>(std::trunc(std::fmod(kCellsPerSecond * seconds, cells + 6.0)));
}

std::vector<int> PixelProgressBar::DrawnCells(int cells, double value, bool indeterminate, double seconds) {
  std::vector<int> drawn;
  if (cells <= 0) return drawn;
  // Rounds to the nearest cell: 0.5 of 9 cells lights 5, while 0.05 lights none.
  const int lit = indeterminate ? cells : static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * cells));
  const int centre = Head(cells, seconds) - 3;
  for (int i = 0; i < lit; ++i) {
    // Keeps the centre and two cells on either side, less those outside the row.
    if (indeterminate && std::abs(i - centre) >= 3) continue;
    drawn.push_back(i);
  }
  return drawn;
}

void PixelProgressBar::SetFrameTime(double seconds) {
  frameTime_ = seconds;
  update();
}

void PixelProgressBar::paint(QPainter* painter) {
  const double s = pixelScale_;
  painter->setRenderHint(QPainter::Antialiasing, false);
  const QRectF bar(0, 0, std::floor(width() / s) * s, 6 * s);
  if (border_.isValid()) NotchedFill(*painter, bar, s, border_);
  const QRectF inner = bar.adjusted(s, s, -s, -s);
  if (track_.isValid()) painter->fillRect(inner, track_);
  const int cells = CellCount(width(), s);
  if (cells == 0 || !fill_.isValid()) return;
  const QColor sheen = Sheen();
  const int sheenCell = Head(cells, frameTime_) - 3;
  for (int i : DrawnCells(cells, value_, indeterminate_, frameTime_)) {
    const QRectF cell(inner.x() + s + 4 * s * i, inner.y() + s, 3 * s, inner.height() - 2 * s);
    painter->fillRect(cell, fill_);
    // A sheen position past the lit cells matches no index in this loop, so the sheen vanishes
    // there until the next cycle.
    if (i == sheenCell) painter->fillRect(cell, sheen);
    painter->fillRect(QRectF(cell.x(), cell.y(), 3 * s, s), sheen);
  }
}

bool PixelProgressBar::Moves() const {
  if (!fill_.isValid() || CellCount(width(), pixelScale_) == 0) return false;
  // Time 0 will do, since without the indeterminate block the list of cells does not depend on
  // time.
  return indeterminate_ || !DrawnCells(CellCount(width(), pixelScale_), value_, false, 0).empty();
}

void PixelProgressBar::FollowFrames(QQuickWindow* window) {
  QQuickWindow* target = window != nullptr && isVisible() && Moves() ? window : nullptr;
  // An unchanged target keeps its clock, so a new value does not throw the sheen back to the
  // start.
  if (target == animatedWindow_) return;
  disconnect(frameConnection_);
  animatedWindow_ = target;
  if (target == nullptr) return;
  clock_.start();
  frameConnection_ = connect(target, &QQuickWindow::afterAnimating, this, &PixelProgressBar::OnFrame);
  // This first repaint sets off the chain of frames that OnFrame then keeps going.
  update();
}

void PixelProgressBar::OnFrame() {
  // Each repaint asks the window for another frame, which brings the next call.
  frameTime_ = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
  update();
}

void PixelProgressBar::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  // The new window comes with the change and is null when the item leaves its scene, which ends
  // the following.
  if (change == ItemSceneChange) FollowFrames(data.window);
  if (change == ItemVisibleHasChanged) FollowFrames(window());
}

void PixelProgressBar::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The width decides how many cells fit, so a resize can start or stop the motion; the height
  // plays no part in that.
  if (newGeometry.width() != oldGeometry.width()) FollowFrames(window());
}

}  // namespace quorvel::app
