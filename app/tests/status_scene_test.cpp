// The status scene: its pure pieces (hash, colours, metrics, the figure's motion, the island's place), pixels of
// frames rendered into real images, when the cached landscape is rebuilt, how frames are driven in a window, and
// what a press on the sun or moon does.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "server_status_view.h"
#include "sprite_sheet.h"
#include "status_scene.h"
#include "theme.h"

namespace quorvel::app {
namespace {

// Puts back the theme choice a test changed.
class ThemeGuard {
 public:
  ThemeGuard() : saved_(Theme::Instance().choice()) {}
  ~ThemeGuard() { Theme::Instance().Apply(saved_); }

 private:
  int saved_;
};

// A sheet whose sprites are solid blocks of known colours, so that a pixel tells which sprite covers it.
constexpr const char* kTileColour = "#123456";
constexpr const char* kFigureColour = "#E0107F";
SpriteSheet SolidSheet(const char* groundTile) {
  return SpriteSheet::FromJson(
      QStringLiteral(R"({"palette": {"k": "%1", "f": "%2"}, "icons": {},
      "scene": {%3 "figure": ["ff", "ff", "ff"], "figureBlink": ["ff", "ff", "ff"]}})")
          .arg(QLatin1String(kTileColour), QLatin1String(kFigureColour), QLatin1String(groundTile))
          .toUtf8());
}

// A frame at `scaling`; `clipped` sets a clip over the whole item, which takes the painter off the direct copy
// of the background onto the general drawImage.
QImage Render(StatusScene& scene, double scaling, bool clipped = false) {
  QImage image(static_cast<int>(std::ceil(scene.width() * scaling)),
               static_cast<int>(std::ceil(scene.height() * scaling)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scaling);
  image.fill(Qt::magenta);
  QPainter painter(&image);
  if (clipped) painter.setClipRect(QRectF(0, 0, scene.width(), scene.height()));
  scene.RenderFrame(painter, scaling);
  return image;
}

// The colour of the device pixel under the point (x, y) given in item units.
QColor At(const QImage& image, double x, double y) {
  const double s = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * s), static_cast<int>(y * s));
}

TEST(SceneHashTest, MatchesKnownValuesAndStaysWithinZeroToOne) {
  EXPECT_NEAR(SceneHash(0), 0.182916, 5e-7);
  EXPECT_NEAR(SceneHash(1), 0.740085, 5e-7);
  for (int n = -2000; n <= 2000; ++n) {
    const double v = SceneHash(n);
    ASSERT_GE(v, 0.0) << n;
    ASSERT_LT(v, 1.0) << n;
  }
}

TEST(SceneColourTest, MixAndNightShadeTruncateEachChannel) {
  const QColor a(10, 200, 100);
  const QColor b(250, 0, 101);
  EXPECT_EQ(MixColour(0, a, b), a);
  EXPECT_EQ(MixColour(1, a, b), b);
  EXPECT_EQ(MixColour(0.5, a, b), QColor(130, 100, 100)) << "100.5 truncates to 100";
  EXPECT_EQ(MixColour(0.18, QColor(201, 138, 75), Qt::white), QColor(210, 159, 107));
  EXPECT_EQ(NightShade(0.55, QColor(201, 138, 75)), QColor(110, 75, 47));
  EXPECT_EQ(NightShade(1, QColor(10, 20, 250)), QColor(10, 20, 255)) << "blue is capped at 255";
  EXPECT_EQ(ScenePalette::Instance().wave, ScenePalette::Instance().glow);
}

TEST(SceneMetricsTest, APixelIsTwoToFourUnitsAndCoversWholeDevicePixels) {
  struct Case {
    double width, height, scaling, groundRatio, anchorRatio;
    SceneMetrics expected;
  };
  const double p13 = 5 / 1.3;
  const Case cases[] = {
      // 100 / 170 rounds to 1, raised to the least pixel of 2.
      {100, 100, 1, 0.82, 0.3, {100, 100, 2, 82, 30}},
      {1000, 600, 1, 0.82, 0.3, {1000, 600, 4, 492, 300}},
      {1000, 600, 1.3, 0.82, 0.3, {1000, 600, p13, 128 * p13, 78 * p13}},
      {2000, 1200, 1, 0.5, 0.5, {2000, 1200, 4, 600, 1000}},  // 7.06 is lowered to the largest pixel, 4
      // 62.5 scene pixels round to the even 62.
      {1000, 600, 1, 0.82, 0.25, {1000, 600, 4, 492, 248}},
      {412, 915, 2.625, 0.25, 0.5, {412, 915, 5 / 2.625, 120 * (5 / 2.625), 108 * (5 / 2.625)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " @" << c.scaling);
    const SceneMetrics m = ComputeSceneMetrics(c.width, c.height, c.scaling, c.groundRatio, c.anchorRatio);
    EXPECT_DOUBLE_EQ(m.pixel, c.expected.pixel);
    EXPECT_DOUBLE_EQ(m.groundY, c.expected.groundY);
    EXPECT_DOUBLE_EQ(m.anchorX, c.expected.anchorX);
    EXPECT_DOUBLE_EQ(std::round(m.pixel * c.scaling), m.pixel * c.scaling);
  }
  EXPECT_EQ(ComputeSceneMetrics(100, 100, 1, 0.82, 0.3), (SceneMetrics{100, 100, 2, 82, 30}));
  EXPECT_NE(ComputeSceneMetrics(100, 100, 1, 0.82, 0.3), (SceneMetrics{100, 100, 2, 82, 32}));
}

TEST(SceneFigureTest, JumpsByKindBreathesOnTheGroundAndBlinks) {
  struct Case {
    StatusKind kind;
    double t;
    int lift;  // whole scene pixels
    double squash;
  };
  const Case cases[] = {
      {StatusKind::Busy, 0.175 * 0.9, 3, 1.0},        // the top of a busy jump
      {StatusKind::Running, 0.175 * 1.6, 6, 1.0},     // the top of a running jump
      {StatusKind::Idle, 0.175 * 3.2, 4, 1.0},        // the top of an idle jump
      {StatusKind::Idle, 0.5125 * 3.2, 0, 0.92},      // deepest in the breath on the ground
      {StatusKind::Busy, 0.9 + 0.175 * 0.9, 3, 1.0},  // the next period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " t " << c.t);
    const FigureMotion motion = FigureMotionAt(static_cast<int>(c.kind), c.t);
    EXPECT_EQ(std::nearbyint(motion.lift), c.lift);
    EXPECT_NEAR(motion.squash, c.squash, 1e-9);
  }
  EXPECT_EQ(FigureMotionAt(0, 4.75).sprite, "figureBlink");
  EXPECT_EQ(FigureMotionAt(0, 4.9).sprite, "figure");
  EXPECT_EQ(FigureMotionAt(2, 0.1).sprite, "figureBlink");
  EXPECT_EQ(FigureMotionAt(2, 0.2).sprite, "figure");
}

TEST(SceneIslandTest, IsLeftOutWhenItsTopWouldBeLessThanThirtyPixelsDown) {
  // At t = 0 the island floats at 0.46 of the ground line; with a pixel of 2, 30 pixels are 60 units.
  const SceneMetrics high = ComputeSceneMetrics(300, 126, 1, 1.0, 0.3);  // 0.46 x 126 = 57.96 -> 58
  const SceneMetrics low = ComputeSceneMetrics(300, 130, 1, 1.0, 0.3);   // 0.46 x 130 = 59.8 -> 60
  ASSERT_EQ(high.pixel, 2);
  EXPECT_FALSE(IslandOrigin(high, 0));
  ASSERT_TRUE(IslandOrigin(low, 0));
  EXPECT_EQ(*IslandOrigin(low, 0), QPointF(158, 60)) << "x = anchorX + 34 pixels, short of width - 28 pixels";
  EXPECT_EQ(IslandOrigin(ComputeSceneMetrics(100, 130, 1, 1.0, 0.3), 0)->x(), 44) << "kept 28 pixels from the edge";

  // Drawn: its top row is the day's first island colour.
  const SpriteSheet sheet = SolidSheet("");
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setGroundRatio(1.0);
  for (const double height : {126.0, 130.0}) {
    scene.setSize(QSizeF(300, height));
    const QImage image = Render(scene, 1);
    const QColor row0 = At(image, 158 + 11 * 2, height == 130 ? 60 : 58);
    if (height == 130) {
      EXPECT_EQ(row0, IslandColours::Instance().islandRow0Day);
      EXPECT_EQ(At(image, 158 + 11 * 2, 60 + 4 * 2), ScenePalette::Instance().stratum1) << "the earth under it";
      EXPECT_EQ(At(image, 158 + 12 * 2, 60 + 4 * 2), ScenePalette::Instance().stratum1);
      EXPECT_EQ(At(image, 158 + 6 * 2, 60 + 4 * 2), ScenePalette::Instance().stratum2) << "its left end pixel";
    } else {
      EXPECT_NE(row0, IslandColours::Instance().islandRow0Day);
    }
  }
}

class StatusSceneTest : public testing::Test {
 protected:
  void SetUp() override { Theme::Instance().Apply(1); }
  ThemeGuard theme_;
};

TEST_F(StatusSceneTest, TheSkyStartsWithTheTopColourOfTheVariantInEffect) {
  const SpriteSheet sheet = SolidSheet("");
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(200, 150));
  EXPECT_EQ(At(Render(scene, 1), 0, 0), ScenePalette::Instance().skyTopDay);
  Theme::Instance().Apply(2);
  EXPECT_EQ(At(Render(scene, 1), 0, 0), ScenePalette::Instance().skyTopNight);
  EXPECT_EQ(At(Render(scene, 2), 0.2, 0.2), ScenePalette::Instance().skyTopNight);
}

TEST_F(StatusSceneTest, TheGroundTileRowAndTheEarthBelowItLandWhereTheMetricsSay) {
  // A 4 x 3 tile of one colour; at 1000 x 600 a pixel is 4 units and the ground line is at 492.
  const SpriteSheet sheet = SolidSheet(R"("groundTile": ["kkkk", "kkkk", "kkkk"],)");
  const QColor tile = QColor::fromString(QLatin1String(kTileColour));
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(1000, 600));
  for (const double scaling : {1.0, 2.0}) {
    SCOPED_TRACE(scaling);
    const QImage image = Render(scene, scaling);
    for (const double x : {0.0, 333.0, 998.0}) {
      EXPECT_NE(At(image, x, 491.5), tile) << "above the ground line";
      EXPECT_EQ(At(image, x, 492.2), tile) << "just below the ground line";
      EXPECT_EQ(At(image, x, 503.5), tile) << "the tile's last row";
      EXPECT_EQ(At(image, x, 504.5), ScenePalette::Instance().stratum1) << "the first layer, under the tile";
    }
  }
}

TEST_F(StatusSceneTest, WithoutAGroundTileThereIsNoEarth) {
  const SpriteSheet sheet = SolidSheet("");
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(400, 300));
  const ScenePalette& c = ScenePalette::Instance();
  for (const int choice : {1, 2}) {
    Theme::Instance().Apply(choice);
    const QImage image = Render(scene, 1);
    for (int x = 0; x < 400; x += 7) {
      const QColor bottom = At(image, x, 299.5);
      for (const QColor& stratum : {c.stratum1, c.stratum2, c.stratum3, c.stratum4}) {
        ASSERT_NE(bottom, stratum) << x;
        ASSERT_NE(bottom, NightShade(0.55, stratum)) << x;
      }
    }
  }
}

TEST_F(StatusSceneTest, AGroundTileWithoutWidthDrawsNoTileRowAndStillEnds) {
  // One empty row: no width to step by, one pixel of height.
  const SpriteSheet sheet = SolidSheet(R"("groundTile": [""],)");
  ASSERT_EQ(sheet.FindSprite("groundTile")->width, 0);
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(1000, 600));
  const QImage image = Render(scene, 1);
  EXPECT_EQ(At(image, 10, 496.5), ScenePalette::Instance().stratum1) << "the earth starts one pixel lower";
  EXPECT_EQ(scene.BackgroundBuilds(), 1);
}

TEST_F(StatusSceneTest, TheFigureStandsThreePixelsIntoTheGroundAndRisesWithItsJump) {
  // The figure is a 2 x 3 block; at 1000 x 600 a pixel is 4, the ground line is at 492 and the anchor at 300.
  const SpriteSheet sheet = SolidSheet("");
  const QColor figure = QColor::fromString(QLatin1String(kFigureColour));
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(1000, 600));
  struct Case {
    StatusKind kind;
    double t;
    double bottom;  // the figure's bottom edge
  };
  const Case cases[] = {
      {StatusKind::Idle, 0.35 * 3.2, 492 + 12},           // resting, between jump and breath
      {StatusKind::Busy, 0.175 * 0.9, 492 + 12 - 3 * 4},  // three pixels up
      {StatusKind::Running, 0.175 * 1.6, 492 + 12 - 6 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    scene.setKind(static_cast<int>(c.kind));
    scene.SetFrameTime(c.t);
    const QImage image = Render(scene, 1);
    EXPECT_EQ(At(image, 297, c.bottom - 2), figure);
    EXPECT_EQ(At(image, 303, c.bottom - 10), figure);
    EXPECT_NE(At(image, 297, c.bottom - 14), figure) << "above its top";
    EXPECT_NE(At(image, 294, c.bottom - 2), figure) << "left of it";
    EXPECT_NE(At(image, 306, c.bottom - 2), figure) << "right of it";
  }
}

TEST_F(StatusSceneTest, TheBackgroundCopiedStraightIntoTheImageMatchesTheDrawnOne) {
  StatusScene scene;
  scene.setKind(static_cast<int>(StatusKind::Running));
  scene.SetFrameTime(7.3);
  for (const int choice : {1, 2}) {
    Theme::Instance().Apply(choice);
    // A whole number of device pixels at each scaling, where drawImage maps pixel for pixel as well.
    scene.setSize(QSizeF(400, 240));
    for (const double scaling : {1.0, 1.5, 2.625}) {
      SCOPED_TRACE(testing::Message() << "theme " << choice << " @" << scaling);
      const QImage copied = Render(scene, scaling);
      const QImage drawn = Render(scene, scaling, true);
      EXPECT_TRUE(copied == drawn);
      EXPECT_NE(copied.pixelColor(copied.width() - 1, copied.height() - 1), QColor(Qt::magenta)) << "covered";
    }
  }
}

TEST_F(StatusSceneTest, TheBackgroundIsRebuiltOnlyWhenItsKeyChanges) {
  const SpriteSheet sheet = SolidSheet(R"("groundTile": ["kk"],)");
  StatusScene scene;
  scene.UseSpriteSheet(&sheet);
  scene.setSize(QSizeF(300, 200));
  Render(scene, 1);
  ASSERT_EQ(scene.BackgroundBuilds(), 1);

  struct Step {
    const char* what;
    std::function<void()> change;
    double scaling;
    int builds;
  };
  const Step steps[] = {
      {"another frame", [&] { scene.SetFrameTime(3.5); }, 1, 1},
      {"kind", [&] { scene.setKind(static_cast<int>(StatusKind::Running)); }, 1, 1},
      {"night", [] { Theme::Instance().Apply(2); }, 1, 2},
      {"day", [] { Theme::Instance().Apply(1); }, 1, 3},
      {"width", [&] { scene.setWidth(301); }, 1, 4},
      {"height", [&] { scene.setHeight(201); }, 1, 5},
      {"render scaling", [] {}, 2, 6},
      {"ground ratio", [&] { scene.setGroundRatio(0.7); }, 2, 7},
      {"anchor ratio", [&] { scene.setAnchorRatio(0.6); }, 2, 8},
      {"nothing", [] {}, 2, 8},
      {"dropped", [&] { scene.DropBackground(); }, 2, 9},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Render(scene, step.scaling);
    EXPECT_EQ(scene.BackgroundBuilds(), step.builds);
  }
}

// Takes every left press that reaches it.
class PressCatcher : public QQuickItem {
 public:
  explicit PressCatcher(QQuickItem* parent) : QQuickItem(parent) { setAcceptedMouseButtons(Qt::LeftButton); }
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    event->accept();
  }
};

class StatusSceneWindowTest : public StatusSceneTest {
 protected:
  void SetUp() override {
    StatusSceneTest::SetUp();
    window_.resize(400, 300);
    catcher_ = new PressCatcher(window_.contentItem());
    catcher_->setSize(QSizeF(400, 300));
    scene_ = new StatusScene(window_.contentItem());
    scene_->setSize(QSizeF(400, 300));
  }

  QQuickWindow window_;
  PressCatcher* catcher_ = nullptr;
  StatusScene* scene_ = nullptr;
};

TEST_F(StatusSceneWindowTest, APressOnTheSunOrMoonAsksForTheOtherThemeAndOtherPressesPassOn) {
  window_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  QSignalSpy requests(scene_, &StatusScene::themeToggleRequested);

  for (const bool night : {false, true}) {
    SCOPED_TRACE(night);
    Theme::Instance().Apply(night ? 2 : 1);
    Render(*scene_, 1);  // draws the sun or moon, and so places the area
    const QRectF area = scene_->ToggleArea();
    ASSERT_FALSE(area.isEmpty());
    QTest::mouseClick(&window_, Qt::LeftButton, {}, area.center().toPoint());
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.takeFirst().at(0).toBool(), night);
    EXPECT_EQ(catcher_->presses, 0);
  }

  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(5, 295));
  EXPECT_EQ(requests.size(), 0);
  EXPECT_EQ(catcher_->presses, 1) << "a press off the sun goes on to the item below";
}

TEST_F(StatusSceneWindowTest, FramesRunWhileShownAndStopWhenHiddenOrDetached) {
  EXPECT_FALSE(scene_->Animating()) << "the window is not shown yet";
  window_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  EXPECT_TRUE(scene_->Animating());
  // Waits for frames; how long they take is not what is tested.
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene_->FrameCount() >= 3 && scene_->FrameTime() > 0; }, 10000));

  window_.hide();
  EXPECT_FALSE(scene_->Animating());
  window_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  EXPECT_TRUE(scene_->Animating());

  Render(*scene_, 1);
  const int builds = scene_->BackgroundBuilds();
  Render(*scene_, 1);
  ASSERT_EQ(scene_->BackgroundBuilds(), builds);
  scene_->setParentItem(nullptr);  // out of the window
  EXPECT_FALSE(scene_->Animating());
  Render(*scene_, 1);
  EXPECT_EQ(scene_->BackgroundBuilds(), builds + 1) << "the cached landscape was dropped on detach";
  delete scene_;
}

}  // namespace
}  // namespace quorvel::app
