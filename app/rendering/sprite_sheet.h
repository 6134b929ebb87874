#pragma once
// The pixel sprites of the user interface: text rows in one embedded JSON document, read once into runs of equal
// pixels, so that drawing a sprite costs one rectangle per run rather than one per pixel.
//
// In a row, `.` is transparent, `#` takes the caller's tint, and any other character takes the palette colour of
// that character (a character the palette does not name is not drawn).
#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

class QPainter;

namespace quorvel::app {

struct SpriteRun {
  char16_t glyph = u'.';
  int x = 0;
  int y = 0;
  int length = 0;
  friend bool operator==(const SpriteRun&, const SpriteRun&) = default;
};

struct Sprite {
  QString name;
  std::vector<SpriteRun> runs;
  int width = 0;   // the longest row
  int height = 0;  // the number of rows

  // The runs of `rows`, top to bottom, each row scanned from the left.
  static Sprite FromRows(const QString& name, const QStringList& rows);
};

class SpriteSheet {
 public:
  static constexpr const char* kResource = ":/quorvel/sprites/sprites.json";
  static constexpr const char* kMissingMessage = "The sprite sheet is missing from the application's resources";
  static constexpr const char* kPaletteMember = "palette";
  // The two groups, read in this order; a key in the second replaces the same key of the first.
  static constexpr const char* kIconsMember = "icons";
  static constexpr const char* kSceneMember = "scene";
  static constexpr char16_t kTransparent = u'.';
  static constexpr char16_t kTint = u'#';

  // The application's sheet, read on first use (once, from any thread). A missing resource raises
  // InvalidOperationError, on every use.
  static const SpriteSheet& Shared();
  // A sheet read from a document of the same form; a document that is not a JSON object raises InvalidDataError.
  static SpriteSheet FromJson(const QByteArray& document);

  const Sprite* FindSprite(const QString& key) const;
  std::optional<QColor> PaletteBrush(QChar glyph) const;

  // Draws `sprite` with its top-left corner at (x, y), each pixel `scale` units wide. Where a pixel does not cover
  // whole device pixels, each run reaches half a unit further right and down, so that neighbouring runs overlap
  // and no hairline shows between them.
  void DrawSprite(QPainter& painter, double x, double y, double scale, double opacity, const Sprite& sprite,
                  std::optional<QColor> tint) const;

 private:
  void ReadGroup(const QJsonObject& group);

  std::map<QString, Sprite> sprites_;
  std::map<char16_t, QColor> palette_;
};

}  // namespace quorvel::app
