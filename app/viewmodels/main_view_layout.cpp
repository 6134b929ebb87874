#include "main_view_layout.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "focus_reveal.h"

namespace quorvel::app {

namespace {

// Narrow: the scene is at least this tall below the top inset, and the page starts this far below its ground.
constexpr double kNarrowSceneMinimum = 172;
constexpr double kNarrowSceneShare = 0.25;
constexpr double kPageBelowGround = 22;
constexpr double kNarrowSide = 10;
constexpr double kOverlayBelowTop = 56;
constexpr double kWideMargin = 28;
constexpr double kWidePageShare = 0.52;
constexpr double kWidePageLimit = 600;

}  // namespace

MainViewLayout::MainViewLayout(QObject* parent) : QObject(parent) {
  if (QInputMethod* input = QGuiApplication::inputMethod()) {
    connect(input, &QInputMethod::visibleChanged, this, &MainViewLayout::FollowKeyboard);
    connect(input, &QInputMethod::keyboardRectangleChanged, this, &MainViewLayout::FollowKeyboard);
  }
}

std::optional<LayoutValues> MainViewLayout::Compute(double width, double height, const QMarginsF& safeArea,
                                                    double keyboardHeight) {
  // The negated comparisons also refuse NaN, which a test for width <= 0 would let through.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  LayoutValues v;
  if (width < kWideFrom) {
    v.narrow = true;
    // The larger inset counts, not the sum: a bar of 34 under a keyboard of 300 gives 300.
    const double bottom = std::max(safeArea.bottom(), keyboardHeight);
    // With a height of 800 and a top inset of 24 this is max(196, 200) = 200, so the page starts
    // at 222.
    v.sceneHeight = std::round(std::max(safeArea.top() + kNarrowSceneMinimum, height * kNarrowSceneShare));
    v.groundRatio = v.sceneHeight / height;
    v.anchorRatio = 0.5;
    const double pageTop = v.sceneHeight + kPageBelowGround;
    v.pageMargin = QMarginsF(kNarrowSide, pageTop, kNarrowSide, bottom + 10);
    v.pageStretch = true;
    // In that example a keyboard of 300 leaves 268. One of 500 would leave 68, so the minimum of
    // 120 applies and the page reaches behind the keyboard.
    v.pageMaxHeight = std::max(height - pageTop - bottom - 10, kMinimumPageHeight);
    const double overlayTop = safeArea.top() + kOverlayBelowTop;
    v.overlayMargin = QMarginsF(kNarrowSide, overlayTop, kNarrowSide, bottom + 10);
    v.overlayMaxHeight = std::max(height - overlayTop - bottom - 10, kMinimumPageHeight);
    v.headerMargin = QMarginsF(18, safeArea.top() + 14, 0, 0);
    v.headerSize = 36;
  } else {
    v.groundRatio = 0.76;
    v.anchorRatio = 0.22;
    v.pageMargin = QMarginsF(kWideMargin, kWideMargin, kWideMargin, kWideMargin);
    v.pageCentredVertically = true;
    // A width of 1000 gives 520; from about 1154 the limit of 600 holds.
    v.pageWidth = std::min(width * kWidePageShare, kWidePageLimit);
    v.pageMaxHeight = height - 2 * kWideMargin;
    v.overlayMargin = QMarginsF(kWideMargin, kWideMargin, kWideMargin, kWideMargin);
    v.overlayMaxHeight = height - 2 * kWideMargin;
    v.headerMargin = QMarginsF(32, 30, 0, 0);
    v.headerSize = 52;
  }
  return v;
}

void MainViewLayout::ApplyLayout(double width, double height) {
  const std::optional<LayoutValues> next = Compute(width, height, safeArea_, keyboardHeight_);
  if (!next) return;
  width_ = width;
  height_ = height;
  if (*next == values_) return;
  values_ = *next;
  Q_EMIT changed();
}

QRectF MainViewLayout::pageRect() const {
  const QMarginsF& m = values_.pageMargin;
  const double width = values_.pageStretch ? width_ - m.left() - m.right() : values_.pageWidth;
  // The wide page is placed from the right: 1000 - 28 - 520 puts it at 452.
  const double x = values_.pageStretch ? m.left() : width_ - m.right() - width;
  return QRectF(x, m.top(), std::max(0.0, width), values_.pageMaxHeight);
}

void MainViewLayout::SetSafeArea(const QMarginsF& safeArea) {
  if (safeArea == safeArea_) return;
  safeArea_ = safeArea;
  // Emitted here as well because safeTop, safeBottom and bottomInset read the inset directly, and
  // Relayout may find the computed values unchanged and stay silent.
  Q_EMIT changed();
  Relayout();
}

void MainViewLayout::SetKeyboardHeight(double height) {
  height = std::max(0.0, height);
  if (height == keyboardHeight_) return;
  keyboardHeight_ = height;
  Q_EMIT changed();
  Relayout();
  PostRevealFocus();
}

void MainViewLayout::setView(QQuickItem* view) {
  if (view == view_) return;
  // Without this, size changes of the former view would still trigger a layout.
  if (view_) disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) {
    connect(view_, &QQuickItem::widthChanged, this, &MainViewLayout::Relayout);
    connect(view_, &QQuickItem::heightChanged, this, &MainViewLayout::Relayout);
    Relayout();
  }
  Q_EMIT viewChanged();
}

void MainViewLayout::Relayout() {
  if (view_)
    ApplyLayout(view_->width(), view_->height());
  else
    ApplyLayout(width_, height_);
}

void MainViewLayout::FollowKeyboard() {
  const QInputMethod* input = QGuiApplication::inputMethod();
  if (input == nullptr) return;
  // A hidden keyboard counts as 0, whatever rectangle is still reported for it.
  SetKeyboardHeight(input->isVisible() ? input->keyboardRectangle().height() : 0);
}

void MainViewLayout::PostRevealFocus() {
  QTimer::singleShot(0, this, [this] {
    // Checked when the timer fires, since the view may have been destroyed or left its window
    // meanwhile.
    if (!view_ || view_->window() == nullptr) return;
    FocusReveal::Reveal(view_->window()->activeFocusItem());
  });
}

}  // namespace quorvel::app
