#include "theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

namespace quorvel::app {

Theme& Theme::Instance() {
  static Theme* theme = new Theme;  // lives as long as the process; QML never owns it
  return *theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  QQmlEngine::setObjectOwnership(&Instance(), QQmlEngine::CppOwnership);
  return &Instance();
}

bool Theme::SystemPrefersDark() {
  // A dark desktop palette has a dark window colour.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void Theme::Apply(int choice) {
  const bool dark = choice == 2 || (choice != 1 && SystemPrefersDark());
  if (dark == dark_ && choice == choice_) return;
  dark_ = dark;
  choice_ = choice;
  Q_EMIT changed();
}

void ApplyTheme(int choice) { Theme::Instance().Apply(choice); }

}  // namespace quorvel::app
