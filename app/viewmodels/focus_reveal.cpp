#include "focus_reveal.h"

#include <QQuickItem>
#include <algorithm>

namespace quorvel::app {

void FocusReveal::Reveal(QQuickItem* item) {
  if (item == nullptr) return;
  // A scrolling area is an item that has a content position; the nearest one scrolls first.
  for (QQuickItem* area = item->parentItem(); area != nullptr; area = area->parentItem()) {
    const QVariant contentY = area->property("contentY");
    const QVariant contentHeight = area->property("contentHeight");
    if (!contentY.isValid() || !contentHeight.isValid()) continue;
    const QRectF wanted = item->mapRectToItem(
        area,
        QRectF(-kSideMargin, -kVerticalMargin, item->width() + 2 * kSideMargin, item->height() + 2 * kVerticalMargin));
    double y = contentY.toDouble();
    if (wanted.bottom() > area->height()) y += wanted.bottom() - area->height();
    if (wanted.top() < 0) y += wanted.top();
    const double highest = std::max(0.0, contentHeight.toDouble() - area->height());
    y = std::clamp(y, 0.0, highest);
    if (y != contentY.toDouble()) area->setProperty("contentY", y);
  }
}

}  // namespace quorvel::app
