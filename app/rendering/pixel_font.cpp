/*
 * Registers the embedded font on the first call, which needs a QGuiApplication, and keeps the
 * family name, fallback included, for the rest of the run.
 */
#include "pixel_font.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace quorvel::app {

QString PixelFontFamily() {
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kPixelFontResource));
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    return families.isEmpty() ? QGuiApplication::font().family() : families.first();
  }();
  return family;
}

}  // namespace quorvel::app
