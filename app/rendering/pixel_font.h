#pragma once
// The pixel font: DotGothic16 (SIL Open Font License 1.1), cut down at build time to the Latin letters and
// punctuation the texts use, and embedded with its licence. QML text reaches it as `PixelFont.family`.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace quorvel::app {

inline constexpr const char* kPixelFontResource = ":/quorvel/fonts/DotGothic16-Latin.ttf";
// The font's licence, which travels with every copy of it.
inline constexpr const char* kPixelFontLicenceResource = ":/quorvel/fonts/DotGothic16-LICENSE.txt";

// The pixel font's family, loaded into the application's font database on first use; the default font family
// when the font cannot be loaded.
QString PixelFontFamily();

class PixelFont : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)

 public:
  QString family() const { return PixelFontFamily(); }

  static PixelFont* create(QQmlEngine*, QJSEngine*) { return new PixelFont; }
};

}  // namespace quorvel::app
