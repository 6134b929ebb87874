/*
 * Looks its sprite up in the shared sheet by key, both to set the implicit size and again on each
 * paint, and keeps no pointer to it in between. A new key or scale measures and repaints; a new
 * tint only repaints.
 */
#include "pixel_sprite.h"

#include <QPainter>
#include <cmath>

#include "sprite_sheet.h"

namespace quorvel::app {

PixelSprite::PixelSprite(QQuickItem* parent) : QQuickPaintedItem(parent) { Measure(); }

void PixelSprite::setSpriteKey(const QString& value) {
  if (spriteKey_ == value) return;
  spriteKey_ = value;
  Q_EMIT spriteKeyChanged();
  Measure();
  update();
}

void PixelSprite::setPixelScale(double value) {
  if (pixelScale_ == value) return;
  pixelScale_ = value;
  Q_EMIT pixelScaleChanged();
  Measure();
  update();
}

void PixelSprite::setTint(const QColor& value) {
  if (tint_ == value) return;
  tint_ = value;
  Q_EMIT tintChanged();
  update();
}

void PixelSprite::Measure() {
  const Sprite* sprite = SpriteSheet::Shared().FindSprite(spriteKey_);
  setImplicitWidth(sprite ? sprite->width * pixelScale_ : 0);
  setImplicitHeight(sprite ? sprite->height * pixelScale_ : 0);
}

void PixelSprite::paint(QPainter* painter) {
  const SpriteSheet& sheet = SpriteSheet::Shared();
  const Sprite* sprite = sheet.FindSprite(spriteKey_);
  if (sprite == nullptr) return;
  // Rounds to whole units: a 16-pixel sprite at scale 3 is 48 wide, so an item 51 wide gives 1.5,
  // drawn at 2. An item smaller than the sprite gives a negative offset.
  const double x = std::round((width() - sprite->width * pixelScale_) / 2);
  const double y = std::round((height() - sprite->height * pixelScale_) / 2);
  sheet.DrawSprite(*painter, x, y, pixelScale_, 1.0, *sprite,
                   tint_.isValid() ? std::optional<QColor>(tint_) : std::nullopt);
}

}  // namespace quorvel::app
