// The drawn controls: each is painted into a real image and checked at the pixels its drawing rules name, and
// the interactive ones are driven in a real window with synthesized clicks and keys.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QtTest/QTest>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pixel_font.h"
#include "pixel_frame.h"
#include "pixel_progress_bar.h"
#include "pixel_switch.h"
#include "pixel_title.h"
#include "view_model_test_support.h"

// Paints the pixel controls into memory images and compares single pixels, so most drawing tests
// need no window. The fixtures give a control distinct colours and a fixed size; at the default
// scale of 3 a drawn pixel is 3 units wide, and the probe coordinates follow from that. Static
// functions for cell counts and lit cells are tested apart from the painting. Focus, clicks and
// frame-driven animation need ShowInWindow, which must have exposed the window before events are
// sent. The import here links in the static QML plugin, without which the QML test could not
// resolve the controls' module.
Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

namespace quorvel::app {
namespace {

// These colours are opaque and all different, so the colour of a probed pixel tells which part of
// the control painted it.
const QColor kFill(0xF0, 0xE0, 0x20);
const QColor kBorder(0x30, 0x20, 0x40);
const QColor kShadow(0x90, 0x90, 0xC0);
const QColor kHighlight(0xFF, 0xFF, 0xFF);
const QColor kTrack(0x20, 0x60, 0x30);
const QColor kKnob(0xFA, 0xFA, 0xFA);
const QColor kOnTrack(0x50, 0xC0, 0x70);
const QColor kOffTrack(0xC0, 0xB0, 0xD0);
const QColor kNone(0, 0, 0, 0);

// The item painted into a transparent image of its own size.
QImage Render(QQuickPaintedItem& item) {
  // The size is rounded up so that a fractional width or height does not lose its last, partly
  // covered column or row.
  QImage image(static_cast<int>(std::ceil(item.width())), static_cast<int>(std::ceil(item.height())),
               QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory. Clearing it is what lets a transparent pixel mean
  // that nothing was painted there.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  item.paint(&painter);
  return image;
}

QColor At(const QImage& image, int x, int y) {
  const QColor colour = image.pixelColor(x, y);
  // Any fully transparent pixel becomes kNone, so comparisons do not depend on colour channels
  // that cannot be seen.
  return colour.alpha() == 0 ? kNone : colour;
}

bool Contains(const QImage& image, const QColor& colour) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) == colour) return true;
    }
  }
  return false;
}

bool IsBlank(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).alpha() != 0) return false;
    }
  }
  return true;
}

struct Probe {
  int x;
  int y;
  QColor colour;
  const char* why;
};

void ExpectPixels(const QImage& image, std::initializer_list<Probe> probes) {
  // EXPECT keeps going after a mismatch, so one run reports all the wrong pixels of a drawing with
  // their reasons.
  for (const Probe& probe : probes) {
    EXPECT_EQ(At(image, probe.x, probe.y), probe.colour) << "(" << probe.x << ", " << probe.y << "): " << probe.why;
  }
}

// A window on the offscreen platform, shown, with `item` in its content.
std::unique_ptr<QQuickWindow> ShowInWindow(QQuickItem& item) {
  auto window = std::make_unique<QQuickWindow>();
  window->resize(200, 100);
  // This sets the visual parent and does not pass ownership, so a control on the stack or in a
  // fixture is not deleted with the window. Callers declare the window after the control, and it
  // is therefore destroyed first.
  item.setParentItem(window->contentItem());
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  return window;
}

// --- PixelFrame ---

class PixelFrameTest : public ::testing::Test {
 protected:
  PixelFrameTest() {
    frame.setFill(kFill);
    frame.setBorder(kBorder);
    frame.setShadow(kShadow);
    frame.setHighlight(kHighlight);
    frame.setSize(QSizeF(60, 40));
  }
  PixelFrame frame;  // scale 3, depth 1: the box is 60 by 37 with a 3-unit shadow below
};

TEST_F(PixelFrameTest, DrawsANotchedBorderAroundANotchedFillWithHighlightAndShadow) {
  // clang-format off
  ExpectPixels(Render(frame), {
      {0, 0, kNone, "the border's corner square is cut"},
      {2, 2, kNone, "the cut is one pixel (3 units) square"},
      {4, 1, kBorder, "top border, past the corner"},
      {1, 4, kBorder, "left border, below the corner"},
      {4, 4, kBorder, "the fill's own cut corner shows the border"},
      {59, 20, kBorder, "right border"},
      {7, 4, kHighlight, "the highlight row under the top border, from 2 pixels in"},
      {4, 7, kFill, "below its cut corner the fill reaches the border"},
      {7, 7, kFill, "fill below the highlight"},
      {30, 33, kFill, "fill down to the bottom border"},
      {30, 35, kBorder, "bottom border: rows 34 to 36"},
      {30, 38, kShadow, "shadow: rows 37 to 39"},
      {1, 38, kNone, "the shadow's corner is cut too"},
  });
  // clang-format on
}

TEST_F(PixelFrameTest, ASunkenFrameHasNoShadowAndSitsLowerByItsDepth) {
  // The shift is depth times scale, 1 * 3 = 3 units. The 37-unit box then covers rows 3 to 39,
  // which puts its bottom border where the shadow was.
  frame.setSunken(true);
  const QImage image = Render(frame);
  // clang-format off
  ExpectPixels(image, {
      {4, 1, kNone, "the top 3 rows stay empty"},
      {4, 4, kBorder, "top border, moved down by 3"},
      {7, 7, kHighlight, "highlight, moved down by 3"},
      {7, 10, kFill, "fill"},
      {30, 38, kBorder, "the bottom border takes the shadow's place"},
  });
  // clang-format on
  EXPECT_FALSE(Contains(image, kShadow));
}

TEST_F(PixelFrameTest, DrawsNothingInABoxSmallerThanFourPixels) {
  struct Case {
    QSizeF size;
    bool drawn;
  };
  // At scale 3 the box needs 4 * 3 = 12 units each way, and the height must also hold the 3-unit
  // shadow. So 12 x 15 is the smallest size that draws, while a height of 14 leaves a box of 11.
  for (const Case& c : {Case{{11, 40}, false}, Case{{60, 14}, false}, Case{{12, 15}, true}, Case{{12, 14}, false}}) {
    SCOPED_TRACE(::testing::Message() << c.size.width() << " x " << c.size.height());
    frame.setSize(c.size);
    EXPECT_EQ(!IsBlank(Render(frame)), c.drawn);
  }
}

TEST_F(PixelFrameTest, PlacesItsChildInsideTheFrameAndGrowsWithIt) {
  PixelFrame sized;  // width and height follow the implicit size
  QQuickItem child;
  child.setImplicitWidth(100);
  child.setImplicitHeight(20);
  sized.setContentItem(&child);
  EXPECT_EQ(child.parentItem(), &sized);
  EXPECT_EQ(QSizeF(sized.implicitWidth(), sized.implicitHeight()), QSizeF(106, 29))
      << "3 units left, top and right; 6 at the bottom (border and shadow)";
  EXPECT_EQ(child.position(), QPointF(3, 3));
  EXPECT_EQ(child.size(), QSizeF(100, 20));

  // Padding is added on all four sides: the width becomes 106 + 2 * 4 = 114, the height 29 + 8 =
  // 37, and the child starts at 3 + 4 = 7.
  sized.setPadding(4);
  EXPECT_EQ(QSizeF(sized.implicitWidth(), sized.implicitHeight()), QSizeF(114, 37));
  EXPECT_EQ(child.position(), QPointF(7, 7));
  EXPECT_EQ(child.size(), QSizeF(100, 20));

  sized.setSunken(true);
  EXPECT_EQ(child.position(), QPointF(7, 10)) << "pressed: moved down by the depth";
  EXPECT_EQ(child.size(), QSizeF(100, 20));

  // The frame is still sunken, so the deeper shadow counts twice: in the height, 10 + 6 for the
  // borders + 6 for the shadow + 8 for padding = 30, and in the child's position, 7 + 2 * 3 = 13.
  sized.setDepth(2);
  child.setImplicitWidth(50);
  child.setImplicitHeight(10);
  EXPECT_EQ(QSizeF(sized.implicitWidth(), sized.implicitHeight()), QSizeF(64, 30));
  EXPECT_EQ(child.position(), QPointF(7, 13));

  // Borders and padding alone take 14 units of width, so a 10-unit frame would leave the child -4
  // without the lower limit of zero.
  sized.setSize(QSizeF(10, 10));
  EXPECT_EQ(child.size(), QSizeF(0, 0)) << "never a negative size";
  // Clearing the content must also detach the old child; otherwise it would remain in the frame's
  // item tree.
  sized.setContentItem(nullptr);
  EXPECT_EQ(child.parentItem(), nullptr);
}

TEST(PixelControlsQmlTest, TheControlsAreQmlTypesAndAFramesChildIsItsContent) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The inner Item is written without a property name, so it reaches contentItem only if that is
  // the frame's default property. Reading PixelFont.family also shows that the font object is
  // registered with the module.
  component.setData(R"(
    import QtQuick
    import Quorvel.App
    Item {
      property string family: PixelFont.family
      PixelFrame { objectName: "frame"; padding: 2; Item { objectName: "child"; implicitWidth: 10; implicitHeight: 4 } }
      PixelProgressBar {}
      PixelSwitch {}
      PixelTitle {}
    })",
                    QUrl());
  // create() hands the object to the caller. The owner is declared after the engine and the
  // component, so the object is destroyed before them.
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  EXPECT_EQ(root->property("family").toString(), PixelFontFamily());
  auto* frame = root->findChild<PixelFrame*>("frame");
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(frame->contentItem(), nullptr);
  EXPECT_EQ(frame->contentItem()->objectName(), "child");
  // Content, borders and padding add up to 20 wide: 10 + 2 * 3 + 2 * 2. The height of 17 adds the
  // 3-unit shadow to the same sum.
  EXPECT_EQ(frame->width(), 10 + 6 + 4);
  EXPECT_EQ(frame->height(), 4 + 9 + 4);
}

// --- PixelProgressBar ---

TEST(PixelProgressBarTest, FitsCellsThreePixelsWideWithOnePixelGaps) {
  struct Case {
    double width;
    double scale;
    int cells;
  };
  // One border on each side and a one-pixel margin before the first cell come off the width, and
  // what remains is divided by four pixels, a cell and its gap. A width of 24 gives (18 - 3) / 12
  // = 1.25, so one cell; 20 is cut to 18 and leaves (12 - 3) / 12, so none.
  const Case cases[] = {
      {120, 3, 9},                                        // bar 120, inner 114: (114 - 3) / 12
      {131, 3, 10},                                       // the bar is cut to whole pixels: 129, inner 123
      {132, 3, 10},                                       // inner 126: (126 - 3) / 12 = 10.25
      {24, 3, 1},   {20, 3, 0}, {0, 3, 0}, {100, 2, 11},  // inner 96: (96 - 2) / 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " at " << c.scale);
    EXPECT_EQ(PixelProgressBar::CellCount(c.width, c.scale), c.cells);
  }
}

TEST(PixelProgressBarTest, LightsTheFractionDoneOrAFiveCellBlockThatRunsAndStartsAgain) {
  struct Case {
    int cells;
    double value;
    bool indeterminate;
    double seconds;
    std::vector<int> drawn;
  };
  // Values outside 0 to 1 are clamped, and 0.26 of ten cells, 2.6, lights three. An indeterminate
  // bar goes by time alone: with nine cells the head runs through 9 + 6 = 15 steps at 12 a second,
  // so the block starts again after 1.25 seconds.
  const Case cases[] = {
      {10, 0.5, false, 0, {0, 1, 2, 3, 4}},
      {10, 0.26, false, 0, {0, 1, 2}},
      {10, 1.5, false, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, -1, false, 0, {}},
      // head = trunc(12 t mod (n + 6)); the block is the cells within 2 of head - 3.
      {9, 0, true, 0, {}},                  // head 0: the block is still left of the bar
      {9, 0, true, 0.3, {0, 1, 2}},         // 3.6: head 3, centred on cell 0
      {9, 0, true, 0.5, {1, 2, 3, 4, 5}},   // head 6
      {9, 0, true, 1.0, {7, 8}},            // head 12: leaving on the right
      {9, 0, true, 1.25, {}},               // 15 mod 15: starts again
      {9, 0, true, 1.75, {1, 2, 3, 4, 5}},  // 21 mod 15 = 6
      {0, 0, true, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cells << " cells, value " << c.value << ", indeterminate " << c.indeterminate
                                      << ", t " << c.seconds);
    EXPECT_EQ(PixelProgressBar::DrawnCells(c.cells, c.value, c.indeterminate, c.seconds), c.drawn);
  }
}

class PixelProgressBarDrawingTest : public ::testing::Test {
 protected:
  PixelProgressBarDrawingTest() {
    bar.setFill(kFill);
    bar.setTrack(kTrack);
    bar.setBorder(kBorder);
    bar.setSize(QSizeF(132, 18));  // ten cells; cell i spans x 6 + 12 i to 15 + 12 i, y 6 to 12
  }
  // One unit is added so that a probe falls inside the cell and not on its edge. CellX(4) is 55,
  // within 54 to 63, and nine units further on 64 lies in the gap that follows.
  static int CellX(int i) { return 6 + 12 * i + 1; }
  static constexpr int kBelowSheen = 10;  // the cells' top row (y 6 to 9) carries the sheen
  PixelProgressBar bar;
};

TEST_F(PixelProgressBarDrawingTest, DrawsTheLitCellsInTheTrackInsideANotchedBorder) {
  // No frame time is set, so the head is 0 and its centre, head - 3, lies left of cell 0. The lit
  // cells therefore show the plain fill below their top row.
  bar.setValue(0.5);
  const QImage image = Render(bar);
  // clang-format off
  ExpectPixels(image, {
      {0, 0, kNone, "the border's corner is cut"},
      {5, 0, kBorder, "top border"},
      {30, 16, kBorder, "bottom border"},
      {4, kBelowSheen, kTrack, "the margin before the first cell"},
      {CellX(0), kBelowSheen, kFill, "first lit cell"},
      {CellX(4), kBelowSheen, kFill, "fifth (last) lit cell"},
      {CellX(4) + 9, kBelowSheen, kTrack, "the gap after it"},
      {CellX(5), kBelowSheen, kTrack, "the sixth cell is not lit"},
  });
  // clang-format on
  const QColor top = At(image, CellX(0), 7);
  // The fill's lightness is (240 + 32) / 2 = 136, which leaves room above it. The second check
  // keeps the sheen translucent: a plain white row would reach 255.
  EXPECT_GT(top.lightness(), kFill.lightness()) << "each lit cell's top row is lighter";
  EXPECT_LT(top.lightness(), 255);
}

TEST_F(PixelProgressBarDrawingTest, TheSheenMovesAlongTheLitCells) {
  bar.setValue(1);
  // The half step keeps 12 * t at about 5.5, well away from a whole number, so rounding in the
  // floating-point arithmetic cannot turn head 5 into head 4.
  bar.SetFrameTime(5.5 / 12);  // head 5: the sheen is on cell 2
  const QImage image = Render(bar);
  EXPECT_EQ(At(image, CellX(1), kBelowSheen), kFill);
  EXPECT_GT(At(image, CellX(2), kBelowSheen).lightness(), kFill.lightness());
  EXPECT_EQ(At(image, CellX(3), kBelowSheen), kFill);
}

TEST_F(PixelProgressBarDrawingTest, AnIndeterminateBarDrawsOnlyTheBlock) {
  bar.setIndeterminate(true);
  bar.SetFrameTime(0.5);  // head 6: cells 1 to 5
  const QImage image = Render(bar);
  // clang-format off
  ExpectPixels(image, {
      {CellX(0), kBelowSheen, kTrack, "before the block"},
      {CellX(1), kBelowSheen, kFill, "the block's first cell"},
      {CellX(5), kBelowSheen, kFill, "the block's last cell"},
      {CellX(6), kBelowSheen, kTrack, "after the block"},
  });
  // clang-format on
}

TEST_F(PixelProgressBarDrawingTest, WithoutAFillNoCellIsDrawn) {
  bar.setValue(1);
  // An invalid QColor means that the part is not painted. The sheen must go along with the cells,
  // or the fully blank image expected at the end would still hold light pixels.
  bar.setFill(QColor());
  EXPECT_EQ(At(Render(bar), CellX(0), kBelowSheen), kTrack);
  bar.setTrack(QColor());
  bar.setBorder(QColor());
  EXPECT_TRUE(IsBlank(Render(bar)));
}

TEST(PixelProgressBarTest, IsSixPixelsHighAndFollowsTheWindowsFramesOnlyWhileShown) {
  PixelProgressBar bar;
  EXPECT_EQ(bar.implicitWidth(), 120);
  EXPECT_EQ(bar.implicitHeight(), 18);
  bar.setFill(kFill);
  bar.setIndeterminate(true);
  EXPECT_FALSE(bar.IsAnimating()) << "not in a window";
  auto window = ShowInWindow(bar);
  EXPECT_TRUE(bar.IsAnimating());
  // Frame time comes from frames the window renders, whose pace the test does not control, so it
  // waits for the first advance and not for a fixed delay.
  QTRY_VERIFY_WITH_TIMEOUT(bar.FrameTime() > 0, 5000);
  bar.setVisible(false);
  EXPECT_FALSE(bar.IsAnimating());
  bar.setVisible(true);
  EXPECT_TRUE(bar.IsAnimating());
  // Animation needs three things at once: a window, visibility and something lit. The value is
  // still 0 here, so leaving indeterminate mode lights nothing, and the value set next starts the
  // movement again.
  bar.setIndeterminate(false);
  EXPECT_FALSE(bar.IsAnimating()) << "nothing lit, nothing moves";
  bar.setValue(0.5);
  EXPECT_TRUE(bar.IsAnimating());
  bar.setParentItem(nullptr);
  EXPECT_FALSE(bar.IsAnimating());
}

// --- PixelSwitch ---

class PixelSwitchTest : public ::testing::Test {
 protected:
  PixelSwitchTest() {
    control.setOnTrack(kOnTrack);
    control.setOffTrack(kOffTrack);
    control.setKnob(kKnob);
    control.setBorder(kBorder);
    // The item is larger than the 42 x 24 box on purpose, to show how the box is placed: 60 - 42 =
    // 18 from the left, and (30 - 24) / 2 = 3 from the top.
    control.setSize(QSizeF(60, 30));  // the box: x 18 to 60, y 3 to 27
    // Both signals write to one list, so the tests check their order as well as their number: the
    // state has changed by the time toggled is reported.
    QObject::connect(&control, &PixelSwitch::checkedChanged, [this] { events.push_back("checked"); });
    QObject::connect(&control, &PixelSwitch::toggled, [this] { events.push_back("toggled"); });
  }
  PixelSwitch control;
  std::vector<std::string> events;
};

TEST_F(PixelSwitchTest, IsAlways42By24AndSitsAtTheRightEdge) {
  PixelSwitch plain;
  EXPECT_EQ(QSizeF(plain.implicitWidth(), plain.implicitHeight()), QSizeF(42, 24));
  // clang-format off
  ExpectPixels(Render(control), {
      {17, 15, kNone, "left of the box"},
      {18, 3, kNone, "the box's corner is cut"},
      {18, 6, kBorder, "left border"},
      {30, 3, kBorder, "top border, 3 units below the item's top: centred"},
      {30, 2, kNone, "above the box"},
      {30, 27, kNone, "below the box"},
  });
  // clang-format on
}

TEST_F(PixelSwitchTest, TheKnobSlidesInWholePixelsAndTheTrackFlipsHalfway) {
  struct Case {
    double offset;
    int knobCentre;  // x of the knob's middle: 30 + the travel
    QColor track;
    int trackX;  // a track pixel clear of the knob
  };
  // The knob travels 6 pixels, or 18 units, and its position is rounded to whole pixels. At 0.51
  // that is round(3.06) = 3, so the knob stays at 39 while the track has already changed colour.
  // The track probe moves from 52 to 24 once the knob would cover the right side.
  const Case cases[] = {
      {0, 30, kOffTrack, 52},   {0.5, 39, kOffTrack, 52},  // travel round(3) pixels = 9
      {0.51, 39, kOnTrack, 52},                            // past halfway: the track is on
      {0.9, 45, kOnTrack, 24},                             // round(5.4) = 5 pixels
      {1, 48, kOnTrack, 24},                               // travel 18
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
    control.setKnobOffset(c.offset);
    const QImage image = Render(control);
    EXPECT_EQ(At(image, c.knobCentre, 15), kKnob);
    EXPECT_EQ(At(image, c.knobCentre - 8, 15), kBorder) << "the knob's left border";
    EXPECT_EQ(At(image, c.trackX, 15), c.track);
  }
}

TEST_F(PixelSwitchTest, SettingCheckedFromCodeMovesTheKnobWithoutAToggle) {
  control.setChecked(true);
  EXPECT_EQ(control.knobOffset(), 1) << "not on screen: no slide";
  // Code that sets the state gets checkedChanged alone. The toggled signal is kept for the user's
  // actions, so a handler can tell the two apart.
  EXPECT_EQ(events, std::vector<std::string>{"checked"});
  control.setChecked(false);
  EXPECT_EQ(control.knobOffset(), 0);
}

TEST_F(PixelSwitchTest, AClickTogglesAndTheKnobSlidesThere) {
  auto window = ShowInWindow(control);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(40, 15));
  EXPECT_TRUE(control.checked());
  EXPECT_EQ(events, (std::vector<std::string>{"checked", "toggled"}));
  // In a window the knob slides over several frames, so its final offset is waited for; the
  // checked state was already right straight after the click.
  QTRY_COMPARE_WITH_TIMEOUT(control.knobOffset(), 1.0, 5000);

  QTest::mouseClick(window.get(), Qt::RightButton, {}, QPoint(40, 15));
  // The press lands inside the control, while the release at (150, 80) is outside its 60 x 30
  // area. Toggling must therefore depend on where the button is let go.
  QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(40, 15));
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(150, 80));
  EXPECT_TRUE(control.checked()) << "a right click, or a press released outside, does not toggle";
  EXPECT_FALSE(control.ShowsFocusRing()) << "a click takes the focus without the keyboard's ring";
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(40, 15));
  EXPECT_FALSE(control.checked());
}

TEST_F(PixelSwitchTest, SpaceEnterAndReturnToggleItWhileItHasTheFocus) {
  auto window = ShowInWindow(control);
  QTest::keyClick(window.get(), Qt::Key_Space);
  EXPECT_TRUE(events.empty()) << "no focus, no toggle";
  control.forceActiveFocus(Qt::TabFocusReason);
  bool expected = false;
  // Return and the keypad's Enter are separate key codes, so both are tried. The state flips with
  // each key, which is why the expected value is carried from one pass to the next.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    events.clear();
    QTest::keyClick(window.get(), key);
    expected = !expected;
    EXPECT_EQ(control.checked(), expected);
    EXPECT_EQ(events, (std::vector<std::string>{"checked", "toggled"}));
  }
}

TEST_F(PixelSwitchTest, ShowsAYellowRingOnlyWhenFocusedFromTheKeyboard) {
  auto window = ShowInWindow(control);
  // The ring replaces the outer two units of the 3-unit border and leaves the inner one, so the
  // outline stays visible against the track.
  const QColor ring = QColor::fromRgba(PixelSwitch::kFocusRing);
  control.forceActiveFocus(Qt::TabFocusReason);
  // clang-format off
  ExpectPixels(Render(control), {
      {30, 3, ring, "outer edge of the top border"},
      {30, 4, ring, "two units deep"},
      {30, 5, kBorder, "the border's inner unit stays"},
      {18, 15, ring, "left edge"},
      {21, 15, kBorder, "the knob's own border is not part of the ring"},
  });
  // clang-format on
  control.setFocus(false);
  // The focus was dropped just above so that it is really given again, this time with the mouse as
  // the reason. The control has the focus in both halves of the test; only the reason decides
  // about the ring.
  control.forceActiveFocus(Qt::MouseFocusReason);
  EXPECT_EQ(At(Render(control), 30, 3), kBorder);
}

class PixelSwitchSoundTest : public testing::ViewModelTest {};

TEST_F(PixelSwitchSoundTest, TheUsersTogglesPlayTheToggleSoundAndCodesDoNot) {
  // The result is not used. The call is there so that the services exist before the switch, which
  // is not handed any itself.
  Services();
  SetSoundEffects(true);
  PixelSwitch control;
  control.setChecked(true);
  EXPECT_TRUE(platform->Sounds().empty());
  // Toggle takes the user's path, unlike setChecked: the state goes from true back to false and
  // one sound is recorded.
  control.Toggle();
  EXPECT_FALSE(control.checked());
  EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"toggle"});
}

// --- PixelTitle and the pixel font ---

TEST(PixelFontTest, TheEmbeddedFontLoadsAndCoversTheTextsCharacters) {
  EXPECT_EQ(PixelFontFamily(), "DotGothic16");
  QFile font(kPixelFontResource);
  ASSERT_TRUE(font.open(QIODevice::ReadOnly));
  const QByteArray data = font.readAll();
  EXPECT_LT(data.size(), 400 * 1024) << "only the Latin part of the font is embedded";
  // QRawFont reads this font data directly, without the system's fallback fonts, so
  // supportsCharacter answers for the embedded file alone.
  const QRawFont raw(data, 16);
  ASSERT_TRUE(raw.isValid());
  for (QChar c : QStringLiteral("Az09áéíóúñÑ¿¡üÜçàè“”‘’…–—•←→€")) {
    EXPECT_TRUE(raw.supportsCharacter(c)) << QString(c).toStdString();
  }
  EXPECT_FALSE(raw.supportsCharacter(QChar(0x3042))) << "no Japanese";
  QFile licence(kPixelFontLicenceResource);
  ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
  EXPECT_TRUE(licence.readAll().contains("OFL-1.1"));
}

TEST(PixelTitleTest, GrowsWithItsTextSize) {
  PixelTitle title;
  double width = 0;
  double height = 0;
  for (double size : {24.0, 36.0, 48.0}) {
    SCOPED_TRACE(size);
    // The previous size starts at zero, so the first pass also requires a positive size. The last
    // one, 48, stays in force for the geometry checks below.
    title.setTextSize(size);
    EXPECT_GT(title.implicitWidth(), width);
    EXPECT_GT(title.implicitHeight(), height);
    width = title.implicitWidth();
    height = title.implicitHeight();
  }
  ASSERT_EQ(title.Geometry().size(), 2u);
  const QRectF letters = title.Geometry()[0].boundingRect().united(title.Geometry()[1].boundingRect());
  EXPECT_EQ(title.implicitWidth(), letters.right() + 6) << "two pixels of room right of the letters";
  EXPECT_EQ(title.implicitHeight(), letters.bottom() + 9) << "three below";
  // The two parts may overlap by at most 3 units, one pixel, so that their outlines can join.
  EXPECT_GE(title.Geometry()[1].boundingRect().left(), title.Geometry()[0].boundingRect().right() - 3)
      << "the second part follows the first";
}

TEST(PixelTitleTest, DrawsOutlinedLettersWithALightTop) {
  PixelTitle title;  // scale 3: the outline is 3 units wide at the sides and 6 deep at the bottom
  title.setSize(QSizeF(title.implicitWidth(), title.implicitHeight()));
  const QImage image = Render(title);
  const QColor outline = QColor::fromRgba(PixelTitle::kOutline);
  // This must hold before the loop, which uses the same index for the geometry and for kParts.
  ASSERT_EQ(title.Geometry().size(), std::size(PixelTitle::kParts));
  for (size_t part = 0; part < title.Geometry().size(); ++part) {
    SCOPED_TRACE(PixelTitle::kParts[part].text);
    // The aligned rectangle takes in partly covered edge pixels. QRect's right() and bottom() lie
    // inside the rectangle, which is why the loops run up to and including them.
    const QRect letters = title.Geometry()[part].boundingRect().toAlignedRect();
    const QColor main = QColor::fromRgba(PixelTitle::kParts[part].main);
    const QColor top = QColor::fromRgba(PixelTitle::kParts[part].top);
    // Only an exact match with one of the part's two colours counts as letter, so outline pixels
    // do not.
    const auto isLetter = [&](int x, int y) { return At(image, x, y) == main || At(image, x, y) == top; };
    int columns = 0;
    for (int x = letters.left(); x <= letters.right(); ++x) {
      // The column is searched upwards from the bottom for its lowest letter pixel, and the six
      // units below that pixel must be outline. Columns in the gaps between letters hold none and
      // are skipped.
      int bottom = letters.bottom();
      while (bottom >= letters.top() && !isLetter(x, bottom)) --bottom;
      if (bottom < letters.top()) continue;
      ++columns;
      for (int dy = 1; dy <= 6; ++dy) ASSERT_EQ(At(image, x, bottom + dy), outline) << "below column " << x;
    }
    // Skipped columns prove nothing, so more than half the width must have been checked. Otherwise
    // a title with no letters painted would pass.
    EXPECT_GT(columns, letters.width() / 2);
    // The first letter's left edge, row by row.
    if (part == 0) {
      // Only the first part is checked at its left side, because the second has the first next to
      // it. The search starts at the image's edge and skips rows without a letter pixel.
      for (int y = letters.top(); y <= letters.bottom(); ++y) {
        int left = 0;
        while (left < letters.right() && !isLetter(left, y)) ++left;
        if (left == letters.right()) continue;
        for (int dx = 1; dx <= 3; ++dx) ASSERT_EQ(At(image, left - dx, y), outline) << "left of row " << y;
      }
    }
    // The upper 38 % of the letters take the top colour, the rest the main colour.
    const auto rowHas = [&](double share, const QColor& colour) {
      const int y = static_cast<int>(letters.top() + share * letters.height());
      for (int x = letters.left(); x <= letters.right(); ++x) {
        if (At(image, x, y) == colour) return true;
      }
      return false;
    };
    // The rows at 20 and 70 percent lie on either side of the change at 38. With letters 50 units
    // high, the colour changes around row 19 and the probes read rows 10 and 35. Checking that the
    // other colour is missing shows that the change is sharp and not a blend.
    EXPECT_TRUE(rowHas(0.2, top));
    EXPECT_FALSE(rowHas(0.2, main));
    EXPECT_TRUE(rowHas(0.7, main));
    EXPECT_FALSE(rowHas(0.7, top));
  }
}

}  // namespace
}  // namespace quorvel::app
