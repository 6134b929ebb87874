#pragma once
// Keeps the control that has keyboard focus on screen: when it lies outside the visible part of a scrolling
// area, the area scrolls just enough to show it with a margin around it.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQuickItem>

class QJSEngine;
class QQmlEngine;

namespace quorvel::app {

class FocusReveal : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Room kept beside and around the revealed control.
  static constexpr double kSideMargin = 8;
  static constexpr double kVerticalMargin = 24;

  // Scrolls every scrolling area that holds `item` so that the item and its margins show.
  static void Reveal(QQuickItem* item);
  Q_INVOKABLE void reveal(QQuickItem* item) { Reveal(item); }

  static FocusReveal* create(QQmlEngine*, QJSEngine*) { return new FocusReveal; }

 private:
  FocusReveal() = default;
};

}  // namespace quorvel::app
