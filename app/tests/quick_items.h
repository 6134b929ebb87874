#pragma once
// Finding the items of a real window the way a person sees them.
#include <QQuickItem>
#include <QString>

namespace quorvel::app::testing {

// The first visible item named `name` at or below `item`; a hidden item hides everything below it.
inline QQuickItem* FindVisibleItem(QQuickItem* item, const QString& name) {
  if (item == nullptr || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = FindVisibleItem(child, name)) return found;
  }
  return nullptr;
}

}  // namespace quorvel::app::testing
