// The sprite sheet: rows become runs, the palette is read by its first character, and a drawn sprite lands on
// exactly the pixels its runs name.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "option_catalog.h"
#include "pixel_sprite.h"
#include "quorvel/core/errors.h"
#include "sprite_sheet.h"

namespace quorvel::app {
namespace {

TEST(SpriteTest, RowsBecomeRunsOfEqualCharactersWithoutTheTransparentOnes) {
  struct Case {
    const char* name;
    QStringList rows;
    std::vector<SpriteRun> runs;
    int width;
  };
  const Case cases[] = {
      {"dots around tint", {"..##.."}, {{u'#', 2, 0, 2}}, 6},
      {"a b b a", {"abba"}, {{u'a', 0, 0, 1}, {u'b', 1, 0, 2}, {u'a', 3, 0, 1}}, 4},
      {"rows of 3 and 5",
       {"abc", ".d..e"},
       {{u'a', 0, 0, 1}, {u'b', 1, 0, 1}, {u'c', 2, 0, 1}, {u'd', 1, 1, 1}, {u'e', 4, 1, 1}},
       5},
      {"all transparent", {"....", ""}, {}, 4},
      {"no rows", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sprite sprite = Sprite::FromRows("x", c.rows);
    EXPECT_EQ(sprite.runs, c.runs);
    EXPECT_EQ(sprite.width, c.width);
    EXPECT_EQ(sprite.height, c.rows.size());
  }
}

TEST(SpriteSheetTest, ThePaletteIsKeyedByTheFirstCharacterAndUnknownKeysAreNone) {
  // "dot" stands in both groups with different widths, 1 and 2, so the width read below tells
  // which one was kept.
  const SpriteSheet sheet = SpriteSheet::FromJson(
      R"({"palette": {"rx": "#ff0000", "g": "#8000ff00", "z": "not a colour"},
          "icons": {"dot": ["r"]}, "scene": {"dot": ["gg"], "hill": ["g"]}})");
  EXPECT_EQ(sheet.PaletteBrush(u'r'), QColor(255, 0, 0));
  // Qt reads eight digits as alpha first, so this colour comes in with alpha 0x80, and the sheet
  // has to raise it to 255.
  EXPECT_EQ(sheet.PaletteBrush(u'g')->alpha(), 255) << "palette colours are opaque";
  // A colour that cannot be read leaves its key without a brush; the rest of the sheet still
  // loads.
  EXPECT_FALSE(sheet.PaletteBrush(u'z'));
  EXPECT_FALSE(sheet.PaletteBrush(u'q'));
  ASSERT_NE(sheet.FindSprite("dot"), nullptr);
  EXPECT_EQ(sheet.FindSprite("dot")->width, 2) << "the second group replaces a key of the first";
  EXPECT_EQ(sheet.FindSprite("missing"), nullptr);
  EXPECT_EQ(sheet.FindSprite(QString()), nullptr);
  EXPECT_THROW(SpriteSheet::FromJson("[1, 2]"), core::InvalidDataError);
  // An empty key has no first character to file the colour under, so the sheet is refused.
  EXPECT_THROW(SpriteSheet::FromJson(R"({"palette": {"": "#fff"}})"), core::InvalidDataError);
}

TEST(SpriteSheetTest, ADrawnSpriteFillsExactlyThePixelsOfItsRuns) {
  const SpriteSheet sheet = SpriteSheet::FromJson(R"({"palette": {"r": "#ff0000"}, "icons": {"s": ["r.#", ".rr"]}})");
  // The sprite is 3 by 2 pixels, drawn 3 units each from (1, 1). It covers x 1 to 9 and y 1 to 6,
  // which leaves a clear border to check.
  QImage image(12, 8, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the image is read.
    QPainter painter(&image);
    sheet.DrawSprite(painter, 1, 1, 3, 1.0, *sheet.FindSprite("s"), QColor(0, 0, 255));
  }
  // Sample each sprite pixel's centre: run (r, 0, 0, 1), tint (#, 2, 0, 1), run (r, 1, 1, 2).
  EXPECT_EQ(image.pixelColor(2, 2), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(5, 2).alpha(), 0) << "a dot is transparent";
  // Column c, row r has its centre at (2 + 3c, 2 + 3r), so column 2 of row 0 is sampled at (8, 2).
  EXPECT_EQ(image.pixelColor(8, 2), QColor(0, 0, 255)) << "# takes the tint";
  EXPECT_EQ(image.pixelColor(5, 5), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(8, 5), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(2, 5).alpha(), 0);
  // At a whole scale nothing reaches past a run: the pixels right of and below the sprite's edges stay clear.
  EXPECT_EQ(image.pixelColor(4, 1).alpha(), 0) << "right of the first run";
  EXPECT_EQ(image.pixelColor(3, 4).alpha(), 0) << "below the first run";
  // The last run covers x 4 to 9 and y 4 to 6, so x = 10 and y = 7 are the first pixels past it.
  EXPECT_EQ(image.pixelColor(10, 5).alpha(), 0) << "right of the last run";
  EXPECT_EQ(image.pixelColor(8, 7).alpha(), 0) << "below the last run";
}

TEST(SpriteSheetTest, TheApplicationSheetHasEverySpriteTheCataloguesName) {
  const SpriteSheet& sheet = SpriteSheet::Shared();
  QStringList keys;
  for (const auto* list : {&OptionCatalog::OptionAChoices(), &OptionCatalog::OptionBChoices(),
                           &OptionCatalog::OptionCChoices(), &OptionCatalog::ThemeChoices()}) {
    for (const OptionItem& item : *list) keys.append(item.spriteKey);
  }
  // Whatever name comes back for these values, 99 included, must be in the sheet.
  for (int value : {1, 2, 3, 99}) keys.append(OptionCatalog::OptionBSprite(value));
  for (int value : {1, 2, 99}) keys.append(OptionCatalog::OptionCSprite(value));
  for (const QString& key : keys) EXPECT_NE(sheet.FindSprite(key), nullptr) << key.toStdString();
}

TEST(PixelSpriteTest, TakesTheSpritesSizeAtItsScaleAndNoRoomForAnUnknownKey) {
  PixelSprite sprite;
  sprite.setSpriteKey("sun");
  EXPECT_EQ(sprite.implicitWidth(), 8 * PixelSprite::kDefaultScale);
  // The new scale has to resize the item with its key unchanged: 8 rows of 2 give 16.
  sprite.setPixelScale(2);
  EXPECT_EQ(sprite.implicitHeight(), 16);
  sprite.setSpriteKey("no such sprite");
  // The size falls to 0 and does not keep that of the sprite before.
  EXPECT_EQ(sprite.implicitWidth(), 0);
  EXPECT_EQ(sprite.implicitHeight(), 0);
}

}  // namespace
}  // namespace quorvel::app
