/*
 * Turns a JSON document of text rows into sprites made of horizontal runs, and paints them.
 * FromJson reads the palette and then passes both groups to ReadGroup, which has FromRows cut each
 * row into runs. Runs keep their character rather than a colour, so DrawSprite looks the colour up
 * in the palette or takes the tint at each drawing.
 */
#include "sprite_sheet.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <cmath>
#include <mutex>

#include "quorvel/core/errors.h"

namespace quorvel::app {

// Transparent stretches make no run but still count towards the width: the row "..##a" gives a run
// of two at x 2 and a run of one at x 4, with width 5.
Sprite Sprite::FromRows(const QString& name, const QStringList& rows) {
  Sprite sprite;
  sprite.name = name;
  sprite.height = static_cast<int>(rows.size());
  for (int y = 0; y < sprite.height; ++y) {
    const QString& row = rows[y];
    sprite.width = std::max(sprite.width, static_cast<int>(row.size()));
    for (qsizetype x = 0; x < row.size();) {
      const QChar glyph = row[x];
      qsizetype end = x + 1;
      while (end < row.size() && row[end] == glyph) ++end;
      if (glyph.unicode() != SpriteSheet::kTransparent) {
        sprite.runs.push_back({glyph.unicode(), static_cast<int>(x), y, static_cast<int>(end - x)});
      }
      x = end;
    }
  }
  return sprite;
}

SpriteSheet SpriteSheet::FromJson(const QByteArray& document) {
  QJsonParseError error{};
  const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
  if (error.error != QJsonParseError::NoError || !parsed.isObject()) {
    throw core::InvalidDataError("the sprite sheet is not a JSON object: " + error.errorString().toStdString());
  }
  const QJsonObject root = parsed.object();
  SpriteSheet sheet;
  const QJsonObject palette = root.value(QLatin1String(kPaletteMember)).toObject();
  for (auto it = palette.begin(); it != palette.end(); ++it) {
    // The first character of the name is taken below, so an empty name has to be refused here.
    if (it.key().isEmpty()) throw core::InvalidDataError("the sprite sheet's palette has an entry without a name");
    const QColor colour = QColor::fromString(it.value().toString());
    // A character whose colour cannot be read stays out of the palette, and its runs are then
    // skipped in drawing.
    if (!colour.isValid()) continue;
    // Palette colours are opaque whatever their text says.
    QColor opaque = colour;
    opaque.setAlpha(255);
    // Only the first character counts: of two names that begin alike, the later in key order wins.
    sheet.palette_[it.key().front().unicode()] = opaque;
  }
  sheet.ReadGroup(root.value(QLatin1String(kIconsMember)).toObject());
  sheet.ReadGroup(root.value(QLatin1String(kSceneMember)).toObject());
  return sheet;
}

void SpriteSheet::ReadGroup(const QJsonObject& group) {
  // QJsonObject keeps its keys sorted; a key that repeats within one document keeps the last value either way.
  for (auto it = group.begin(); it != group.end(); ++it) {
    QStringList rows;
    for (const QJsonValue& row : it.value().toArray()) rows.append(row.toString());
    // A value that is not an array yields no rows, and so an empty sprite of zero size.
    sprites_[it.key()] = Sprite::FromRows(it.key(), rows);
  }
}

const SpriteSheet& SpriteSheet::Shared() {
  static std::once_flag once;
  static std::optional<SpriteSheet> sheet;
  // An exception from FromJson leaves the flag unset, so the next call reads again; a resource
  // that does not open sets it for good.
  std::call_once(once, [] {
    QFile resource(QString::fromLatin1(kResource));
    if (resource.open(QIODevice::ReadOnly)) sheet = FromJson(resource.readAll());
  });
  if (!sheet) throw core::InvalidOperationError(kMissingMessage);
  return *sheet;
}

const Sprite* SpriteSheet::FindSprite(const QString& key) const {
  if (key.isNull()) return nullptr;
  const auto found = sprites_.find(key);
  // The pointer refers into this sheet's map, so it must not outlive the sheet.
  return found == sprites_.end() ? nullptr : &found->second;
}

std::optional<QColor> SpriteSheet::PaletteBrush(QChar glyph) const {
  const auto found = palette_.find(glyph.unicode());
  if (found == palette_.end()) return std::nullopt;
  return found->second;
}

void SpriteSheet::DrawSprite(QPainter& painter, double x, double y, double scale, double opacity, const Sprite& sprite,
                             std::optional<QColor> tint) const {
  painter.save();
  if (opacity < 1) painter.setOpacity(painter.opacity() * opacity);
  painter.setPen(Qt::NoPen);
  // Where a sprite pixel is a whole number of device pixels, neighbouring runs meet exactly; the half unit would
  // only round up to one more device pixel past the sprite's edge, filling pixels it leaves transparent.
  const QTransform& device = painter.deviceTransform();
  const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-9; };
  // Scale 2 on a device ratio of 1.5 gives 3 device pixels and is exact; scale 3 gives 4.5 and
  // needs the overlap.
  const bool exact = device.type() <= QTransform::TxScale && whole(scale * device.m11()) && whole(scale * device.m22());
  const double overlap = exact ? 0.0 : 0.5;
  for (const SpriteRun& run : sprite.runs) {
    const std::optional<QColor> colour = run.glyph == kTint ? tint : PaletteBrush(QChar(run.glyph));
    if (!colour) continue;
    painter.fillRect(QRectF(x + run.x * scale, y + run.y * scale, run.length * scale + overlap, scale + overlap),
                     *colour);
  }
  painter.restore();
}

}  // namespace quorvel::app
