#pragma once
// Drives the real window the way a person does: finds controls by objectName on screen, and presses them with
// synthesized mouse clicks at their centre or with keys sent to the window. Saves a screenshot of each step
// when QUORVEL_SCREENSHOT_DIR names a directory.
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>
#include <string>

#include "focus_reveal.h"
#include "quick_items.h"

namespace quorvel::desktop::testing {

class WindowDriver {
 public:
  static constexpr int kStepTimeoutMs = 60000;

  explicit WindowDriver(QQuickWindow* window) : window_(window) {}

  // The first visible item named `name` (in drawing order), below `under` or anywhere.
  QQuickItem* Find(const QString& name, QQuickItem* under = nullptr) const {
    return app::testing::FindVisibleItem(under ? under : window_->contentItem(), name);
  }

  // Waits for a visible item named `name` and returns it (null after the time-out).
  QQuickItem* WaitFor(const QString& name, int timeoutMs = kStepTimeoutMs) const {
    QQuickItem* found = nullptr;
    return QTest::qWaitFor([&] { return (found = Find(name)) != nullptr; }, timeoutMs) ? found : nullptr;
  }

  bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kStepTimeoutMs) const {
    return QTest::qWaitFor(condition, timeoutMs);
  }

  // A left click at the item's centre, where a person would click, once it has been scrolled into view and has
  // stopped moving (a layout still settling would take the click elsewhere).
  void Click(QQuickItem* item) const {
    QPointF centre(-1, -1);
    for (int i = 0; i < 100; ++i) {
      app::FocusReveal::Reveal(item);  // again each time: the area's content may still be growing
      QTest::qWait(20);
      const QPointF now = Centre(item);
      if (now == centre) break;
      centre = now;
    }
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QTest::qWait(20);
  }

  static QPointF Centre(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

  // Types `text` (ASCII) one key at a time.
  void Type(const QString& text) const {
    for (const QChar c : text) QTest::keyClick(window_, c.toLatin1());
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QTest::keyClick(window_, key, modifiers);
    QTest::qWait(10);
  }

  // Presses Tab until the item with keyboard focus is (inside) the one named `name`; false after `limit` presses.
  bool TabTo(const QString& name, int limit = 60) const {
    for (int i = 0; i < limit; ++i) {
      if (FocusIsOn(name)) return true;
      Key(Qt::Key_Tab);
    }
    return FocusIsOn(name);
  }

  bool FocusIsOn(const QString& name) const {
    for (QQuickItem* item = window_->activeFocusItem(); item != nullptr; item = item->parentItem()) {
      if (item->objectName() == name) return true;
    }
    return false;
  }

  // The text of a visible Text item named `name`, or an empty string.
  QString TextOf(const QString& name) const {
    QQuickItem* item = Find(name);
    return item ? item->property("text").toString() : QString();
  }

  // True when some visible text item below `under` shows `text` somewhere in it.
  bool ShowsText(const QString& text, QQuickItem* under = nullptr) const {
    return ShowsTextIn(under ? under : window_->contentItem(), text);
  }

  void Shot(const QString& name) const {
    const QString directory = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR");
    if (directory.isEmpty()) return;
    QDir().mkpath(directory);
    QTest::qWait(50);
    window_->grabWindow().save(directory + QStringLiteral("/") + name + QStringLiteral(".png"));
  }

  QQuickWindow* Window() const { return window_; }

 private:
  static bool ShowsTextIn(QQuickItem* item, const QString& text) {
    if (!item->isVisible()) return false;
    const QVariant shown = item->property("text");
    if (shown.isValid() && shown.toString().contains(text)) return true;
    for (QQuickItem* child : item->childItems()) {
      if (ShowsTextIn(child, text)) return true;
    }
    return false;
  }

  QQuickWindow* window_;
};

}  // namespace quorvel::desktop::testing
