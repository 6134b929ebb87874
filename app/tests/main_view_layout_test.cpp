// The root view's responsive layout: which layout a width gets, where the narrow page starts below the scene,
// and how the safe area and the on-screen keyboard move it.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "main_view_layout.h"

namespace quorvel::app {
namespace {

TEST(MainViewLayoutTest, TheWideLayoutStartsAt820) {
  struct Case {
    double width;
    bool narrow;
    double groundRatio;
    double anchorRatio;
    double headerSize;
  };
  for (const Case& c : {Case{819, true, 175.0 / 700, 0.5, 36}, Case{820, false, 0.76, 0.22, 52}}) {
    SCOPED_TRACE(c.width);
    const auto values = MainViewLayout::Compute(c.width, 700, QMarginsF(), 0);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->narrow, c.narrow);
    EXPECT_DOUBLE_EQ(values->groundRatio, c.groundRatio);
    EXPECT_DOUBLE_EQ(values->anchorRatio, c.anchorRatio);
    EXPECT_EQ(values->headerSize, c.headerSize);
  }
}

TEST(MainViewLayoutTest, ANarrowPageStartsBelowTheSceneAndItsInsets) {
  // Height 800 with a top inset of 24: the scene is max(24 + 172, 800 / 4) = 200 tall.
  const auto values = MainViewLayout::Compute(412, 800, QMarginsF(0, 24, 0, 16), 0);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->sceneHeight, 200);
  EXPECT_DOUBLE_EQ(values->groundRatio, 0.25);
  EXPECT_EQ(values->pageMargin, QMarginsF(10, 222, 10, 26));
  EXPECT_EQ(values->pageMaxHeight, 800 - 222 - 16 - 10);
  EXPECT_EQ(values->overlayMargin, QMarginsF(10, 80, 10, 26));
  EXPECT_EQ(values->headerMargin, QMarginsF(18, 38, 0, 0));

  // A tall top inset pushes the scene down instead of the quarter of the height.
  EXPECT_EQ(MainViewLayout::Compute(412, 600, QMarginsF(0, 48, 0, 0), 0)->sceneHeight, 220);
}

TEST(MainViewLayoutTest, TheKeyboardLiftsTheNarrowPageButLeavesItRoom) {
  // The keyboard, taller than the bottom inset, decides the bottom margin.
  const auto open = MainViewLayout::Compute(412, 915, QMarginsF(0, 24, 0, 30), 300);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->pageMargin.bottom(), 310);
  EXPECT_EQ(open->pageMaxHeight, 915 - (open->sceneHeight + 22) - 300 - 10);

  // A keyboard that leaves almost nothing still leaves the page 120 units.
  const auto cramped = MainViewLayout::Compute(412, 600, QMarginsF(), 500);
  ASSERT_TRUE(cramped);
  EXPECT_EQ(cramped->pageMaxHeight, 120);
  EXPECT_EQ(cramped->overlayMaxHeight, 120);

  // The wide layout ignores both.
  const auto wide = MainViewLayout::Compute(1120, 700, QMarginsF(0, 24, 0, 30), 300);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->pageMargin, QMarginsF(28, 28, 28, 28));
  EXPECT_EQ(wide->pageMaxHeight, 700 - 56);
  EXPECT_DOUBLE_EQ(wide->pageWidth, 582.4);
  EXPECT_EQ(MainViewLayout::Compute(1400, 700, QMarginsF(), 0)->pageWidth, 600);
}

TEST(MainViewLayoutTest, AnEmptySizeKeepsThePreviousLayout) {
  MainViewLayout layout;
  layout.ApplyLayout(412, 915);
  const LayoutValues before = layout.Values();
  for (const auto& [w, h] : {std::pair{0.0, 915.0}, {412.0, 0.0}, {-1.0, -1.0}}) layout.ApplyLayout(w, h);
  EXPECT_EQ(layout.Values(), before);
  EXPECT_TRUE(layout.narrow());
}

TEST(MainViewLayoutTest, TheLayoutFollowsTheViewAndTheInsets) {
  QQuickItem view;
  view.setSize(QSizeF(1120, 700));
  MainViewLayout layout;
  int changes = 0;
  QObject::connect(&layout, &MainViewLayout::changed, [&changes] { ++changes; });
  layout.setView(&view);
  EXPECT_FALSE(layout.narrow());
  const QRectF page = layout.pageRect();
  EXPECT_DOUBLE_EQ(page.right(), 1120 - 28);
  EXPECT_DOUBLE_EQ(page.width(), 582.4);
  EXPECT_EQ(page.top(), 28);
  EXPECT_EQ(page.height(), 644);

  view.setWidth(412);
  EXPECT_TRUE(layout.narrow());
  EXPECT_EQ(layout.pageRect().width(), 392);

  changes = 0;
  layout.SetSafeArea(QMarginsF(0, 40, 0, 20));
  EXPECT_GT(changes, 0);
  EXPECT_EQ(layout.sceneHeight(), 212);
  EXPECT_EQ(layout.headerY(), 54);
  layout.SetKeyboardHeight(260);
  EXPECT_EQ(layout.bottomInset(), 260);
  EXPECT_EQ(layout.Values().pageMargin.bottom(), 270);
  layout.SetKeyboardHeight(0);
  EXPECT_EQ(layout.Values().pageMargin.bottom(), 30);
}

}  // namespace
}  // namespace quorvel::app
