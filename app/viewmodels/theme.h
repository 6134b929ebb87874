#pragma once
// The light and dark variants of the palette, and which one is in effect. Views reach it as the singleton
// `Theme` and bind their colours to it, so a switch recolours every screen at once.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

class QJSEngine;
class QQmlEngine;

namespace quorvel::app {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(int choice READ choice NOTIFY changed)
  Q_PROPERTY(QColor sky READ sky NOTIFY changed)
  Q_PROPERTY(QColor skyHigh READ skyHigh NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceWarm READ surfaceWarm NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor textMuted READ textMuted NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
  Q_PROPERTY(QColor highlight READ highlight NOTIFY changed)
  Q_PROPERTY(QColor green READ green NOTIFY changed)
  Q_PROPERTY(QColor greenSoft READ greenSoft NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY changed)
  Q_PROPERTY(QColor red READ red NOTIFY changed)
  Q_PROPERTY(QColor redSoft READ redSoft NOTIFY changed)
  Q_PROPERTY(QColor yellow READ yellow NOTIFY changed)
  Q_PROPERTY(QColor divider READ divider NOTIFY changed)
  Q_PROPERTY(QColor backdrop READ backdrop NOTIFY changed)

 public:
  static Theme& Instance();
  static Theme* create(QQmlEngine*, QJSEngine*);

  // 1 light, 2 dark, anything else follows the system.
  void Apply(int choice);
  bool dark() const { return dark_; }
  int choice() const { return choice_; }

  QColor sky() const { return Pick(0xFF8FD0FF, 0xFF16132E); }
  QColor skyHigh() const { return Pick(0xFFEAF7FF, 0xFF4A3F86); }
  QColor background() const { return Pick(0xFFEEF8FF, 0xFF1D1934); }
  QColor surface() const { return Pick(0xFFFFFBF3, 0xFF2A2447); }
  QColor surfaceWarm() const { return Pick(0xFFFFF0DC, 0xFF352D59); }
  QColor card() const { return Pick(0xFFFFFFFF, 0xFF221D3C); }
  QColor text() const { return Pick(0xFF3B2F4A, 0xFFF4ECFF); }
  QColor textMuted() const { return Pick(0xFF857898, 0xFFA89BCB); }
  QColor outline() const { return Pick(0xFF3B2F4A, 0xFF0E0B1D); }
  QColor shadow() const { return Pick(0xFFC9BEDF, 0xFF120F24); }
  QColor highlight() const { return Pick(0x66FFFFFF, 0x26FFFFFF); }
  QColor green() const { return Pick(0xFF5FC970, 0xFF45BFA0); }
  QColor greenSoft() const { return Pick(0xFFD9F5D2, 0xFF21453F); }
  QColor onAccent() const { return Pick(0xFFFFFFFF, 0xFFFFFFFF); }
  QColor accent() const { return Pick(0xFF7CC4F7, 0xFFA77BEA); }
  QColor accentSoft() const { return Pick(0xFFDDF0FF, 0xFF3A2F66); }
  QColor red() const { return Pick(0xFFFF8AAE, 0xFFE5536A); }
  QColor redSoft() const { return Pick(0xFFFFE1EA, 0xFF4A2337); }
  QColor yellow() const { return Pick(0xFFFFCF5C, 0xFFFFCF5C); }
  QColor divider() const { return Pick(0xFFEDE6F7, 0xFF1A1630); }
  QColor backdrop() const { return Pick(0x663B2F4A, 0x990B0918); }

 Q_SIGNALS:
  void changed();

 private:
  // Private, so that QML uses create() and shares the one instance rather than constructing its own.
  Theme() = default;
  QColor Pick(QRgb light, QRgb dark) const { return QColor::fromRgba(dark_ ? dark : light); }
  static bool SystemPrefersDark();

  bool dark_ = false;
  int choice_ = 0;
};

// Applies a theme choice to the whole application.
void ApplyTheme(int choice);

}  // namespace quorvel::app
