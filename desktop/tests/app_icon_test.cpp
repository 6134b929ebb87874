// The application icon: quorvel-icons writes one PNG per size in the hicolor layout, each the appIcon sprite at a
// whole scale with its dark outline and its empty pixels transparent, and says so when it cannot write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPoint>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_icon.h"
#include "child_process.h"
#include "scoped_variable.h"
#include "sprite_sheet.h"
#include "temporary_directory.h"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using app::AppIconSizes;
using app::RenderAppIcon;
using app::Sprite;
using app::SpriteRun;
using app::SpriteSheet;
using core::testing::ReadText;
using core::testing::TemporaryDirectory;
using e2e::ChildProcess;

const QColor kOutline(0x3B, 0x2F, 0x4A);

struct RendererRun {
  std::vector<std::string> lines;
  std::optional<int> status;
};

RendererRun RunIconRenderer(const std::filesystem::path& outputDirectory, const std::filesystem::path& standardError) {
  const std::filesystem::path program =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "quorvel-icons";
  ChildProcess renderer(program, {outputDirectory.string()}, standardError);
  RendererRun run;
  const auto deadline = e2e::Clock::now() + 60s;
  while (const auto line = renderer.ReadLine(deadline)) run.lines.push_back(*line);
  run.status = renderer.WaitForExit(30s);
  return run;
}

const Sprite& IconSprite() {
  const Sprite* sprite = SpriteSheet::Shared().FindSprite(QLatin1String(app::kAppIconSprite));
  if (sprite == nullptr) throw std::runtime_error("no appIcon sprite");
  return *sprite;
}

// The glyph of the sprite's pixel (x, y); transparent where no run covers it.
char16_t GlyphAt(const Sprite& sprite, int x, int y) {
  for (const SpriteRun& run : sprite.runs) {
    if (run.y == y && x >= run.x && x < run.x + run.length) return run.glyph;
  }
  return SpriteSheet::kTransparent;
}

// The middle of sprite pixel (x, y)'s block on an image where each sprite pixel is `scale` pixels wide.
QPoint BlockCentre(int x, int y, int scale, QPoint origin = {}) {
  return origin + QPoint(x * scale + scale / 2, y * scale + scale / 2);
}

TEST(AppIconTest, TheSpriteIsASixteenPixelSquareWithAnOutlineAndTransparentCorners) {
  const Sprite& sprite = IconSprite();
  EXPECT_EQ(sprite.width, 16);
  EXPECT_EQ(sprite.height, 16);
  EXPECT_EQ(GlyphAt(sprite, 0, 0), SpriteSheet::kTransparent);
  EXPECT_EQ(SpriteSheet::Shared().PaletteBrush(u'o'), kOutline);
  // Every glyph of the icon is a palette colour: none is left undrawn, none takes a tint.
  for (const SpriteRun& run : sprite.runs) {
    EXPECT_TRUE(SpriteSheet::Shared().PaletteBrush(QChar(run.glyph)))
        << char(run.glyph) << " at " << run.x << "," << run.y;
  }
}

TEST(AppIconTest, TheRendererWritesEverySizeAsTheSpritePixelForPixelWithoutADisplay) {
  TemporaryDirectory dir;
  const std::filesystem::path output = dir / "icons";
  RendererRun run;
  {
    // It makes its own offscreen platform: packaging machines have no display.
    ScopedVariable platform("QT_QPA_PLATFORM", nullptr);
    ScopedVariable x11("DISPLAY", nullptr);
    ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    run = RunIconRenderer(output, dir / "stderr");
  }
  ASSERT_TRUE(run.status) << "quorvel-icons did not end";
  ASSERT_TRUE(WIFEXITED(*run.status));
  ASSERT_EQ(WEXITSTATUS(*run.status), 0) << ReadText(dir / "stderr");
  EXPECT_EQ(run.lines.size(), AppIconSizes().size());

  const Sprite& sprite = IconSprite();
  const auto outline =
      std::find_if(sprite.runs.begin(), sprite.runs.end(), [](const SpriteRun& r) { return r.glyph == u'o'; });
  ASSERT_NE(outline, sprite.runs.end());
  for (int size : AppIconSizes()) {
    SCOPED_TRACE(size);
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path file = output / "hicolor" / name / "apps" / "quorvel.png";
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), file.string()), run.lines.end()) << "not printed";
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull()) << file;
    ASSERT_EQ(image.size(), QSize(size, size));
    const int scale = size / sprite.width;
    if (size == 32 || size == 512) {
      EXPECT_EQ(image.pixelColor(BlockCentre(outline->x, outline->y, scale)), kOutline);
    }
    // Every sprite pixel's block has its palette colour in the middle, or nothing where the sprite is empty.
    int wrong = 0;
    for (int y = 0; y < sprite.height && wrong < 4; ++y) {
      for (int x = 0; x < sprite.width && wrong < 4; ++x) {
        const QColor pixel = image.pixelColor(BlockCentre(x, y, scale));
        const char16_t glyph = GlyphAt(sprite, x, y);
        const bool right = glyph == SpriteSheet::kTransparent
                               ? pixel.alpha() == 0
                               : pixel == SpriteSheet::Shared().PaletteBrush(QChar(glyph));
        if (!right) {
          ++wrong;
          ADD_FAILURE() << "sprite pixel (" << x << "," << y << ") '" << char(glyph) << "' came out "
                        << pixel.name(QColor::HexArgb).toStdString();
        }
      }
    }
  }
}

TEST(AppIconTest, ASizeBetweenWholeScalesIsCentredAtTheLargestWholeScaleThatFits) {
  const Sprite& sprite = IconSprite();
  const QImage image = RenderAppIcon(40);  // scale 2, 4 pixels of border on each side
  ASSERT_EQ(image.size(), QSize(40, 40));
  const QPoint origin(4, 4);
  const auto outline =
      std::find_if(sprite.runs.begin(), sprite.runs.end(), [](const SpriteRun& r) { return r.glyph == u'o'; });
  ASSERT_NE(outline, sprite.runs.end());
  EXPECT_EQ(image.pixelColor(BlockCentre(outline->x, outline->y, 2, origin)), kOutline);
  EXPECT_EQ(image.pixelColor(origin + QPoint(outline->x * 2, outline->y * 2)), kOutline) << "the block's first pixel";
  EXPECT_EQ(image.pixelColor(origin + QPoint(outline->x * 2 - 1, outline->y * 2)).alpha(), 0)
      << "the pixel left of the block";
  // The border around the sprite stays empty.
  for (const QPoint point : {QPoint(0, 0), QPoint(3, 20), QPoint(20, 3), QPoint(36, 20), QPoint(20, 36)}) {
    EXPECT_EQ(image.pixelColor(point).alpha(), 0) << point.x() << "," << point.y();
  }
  EXPECT_TRUE(RenderAppIcon(0).isNull());
}

TEST(AppIconTest, TheWindowIconHasEverySize) {
  const QList<QSize> sizes = app::AppWindowIcon().availableSizes();
  for (int size : AppIconSizes()) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

TEST(AppIconTest, AnOutputDirectoryThatCannotBeMadeEndsWithOneAndAMessage) {
  TemporaryDirectory dir;
  core::testing::WriteText(dir / "file", "not a directory");
  const std::filesystem::path output = dir / "file" / "icons";
  const RendererRun run = RunIconRenderer(output, dir / "stderr");
  ASSERT_TRUE(run.status) << "quorvel-icons did not end";
  ASSERT_TRUE(WIFEXITED(*run.status));
  EXPECT_EQ(WEXITSTATUS(*run.status), 1);
  const std::string message = ReadText(dir / "stderr");
  EXPECT_NE(message.find("quorvel-icons: cannot"), std::string::npos) << message;
  EXPECT_NE(message.find(output.string()), std::string::npos) << message;
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace quorvel::desktop
