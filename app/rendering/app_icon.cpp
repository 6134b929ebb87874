/*
 * Draws one sprite of the shared sheet into a square image, and builds the window icon from one
 * such image for each listed size. A missing or empty sprite throws, and that ends the building of
 * the whole icon rather than leaving one size out.
 */
#include "app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <string>

#include "quorvel/core/errors.h"
#include "sprite_sheet.h"

namespace quorvel::app {

QImage RenderAppIcon(int size) {
  if (size < 1) return {};
  const SpriteSheet& sheet = SpriteSheet::Shared();
  const Sprite* sprite = sheet.FindSprite(QLatin1String(kAppIconSprite));
  if (sprite == nullptr || sprite->width == 0 || sprite->height == 0) {
    throw core::InvalidOperationError(std::string("the sprite sheet has no ") + kAppIconSprite + " sprite");
  }
  const int side = std::max(sprite->width, sprite->height);
  // Whole scales keep every sprite pixel a square block of equal pixels; only an image smaller than the sprite
  // takes a fraction.
  const double scale = size >= side ? static_cast<double>(size / side) : static_cast<double>(size) / side;
  // Integer division keeps the offsets whole: a 20 x 16 sprite at size 48 gets scale 2, left 4 and
  // top 8.
  const double left = size >= side ? (size - static_cast<int>(scale) * sprite->width) / 2 : 0.0;
  const double top = size >= side ? (size - static_cast<int>(scale) * sprite->height) / 2 : 0.0;

  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  if (size < side) painter.setRenderHint(QPainter::Antialiasing);
  sheet.DrawSprite(painter, left, top, scale, 1.0, *sprite, std::nullopt);
  // Painting must end before the image is handed to the caller.
  painter.end();
  return image;
}

std::vector<int> AppIconSizes() { return {16, 32, 48, 64, 128, 256, 512}; }

QIcon AppWindowIcon() {
  QIcon icon;
  for (int size : AppIconSizes()) icon.addPixmap(QPixmap::fromImage(RenderAppIcon(size)));
  return icon;
}

}  // namespace quorvel::app
