#pragma once
// Where the root view puts the scene, the page, the overlay and the header, for its size, the display's safe
// area and the on-screen keyboard. A phone in portrait gets the narrow layout (the scene on top, the page below
// the ground line); a window from 820 units wide gets the wide one (the scene fills the window, the page sits on
// the right). The view binds its geometry to the values here and calls ApplyLayout on every size change.
#include <QtQml/qqmlregistration.h>
#include <QMarginsF>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <algorithm>
#include <optional>

namespace quorvel::app {

// The values one layout pass computes. Margins are (left, top, right, bottom).
struct LayoutValues {
  bool narrow = false;
  double sceneHeight = 0;  // narrow only: where the ground line lies
  double groundRatio = 0.82;
  double anchorRatio = 0.3;
  QMarginsF pageMargin;
  bool pageStretch = false;  // narrow: the page takes the width between its margins
  bool pageCentredVertically = false;
  double pageWidth = 0;  // wide only; the narrow page's width follows from its margins
  double pageMaxHeight = 0;
  QMarginsF overlayMargin;
  double overlayMaxHeight = 0;
  QMarginsF headerMargin;
  double headerSize = 0;

  friend bool operator==(const LayoutValues&, const LayoutValues&) = default;
};

class MainViewLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool narrow READ narrow NOTIFY changed)
  Q_PROPERTY(double sceneHeight READ sceneHeight NOTIFY changed)
  Q_PROPERTY(double groundRatio READ groundRatio NOTIFY changed)
  Q_PROPERTY(double anchorRatio READ anchorRatio NOTIFY changed)
  Q_PROPERTY(QRectF pageRect READ pageRect NOTIFY changed)
  Q_PROPERTY(double pageMaxHeight READ pageMaxHeight NOTIFY changed)
  Q_PROPERTY(double overlayTop READ overlayTop NOTIFY changed)
  Q_PROPERTY(double overlayBottom READ overlayBottom NOTIFY changed)
  Q_PROPERTY(double overlayMaxHeight READ overlayMaxHeight NOTIFY changed)
  Q_PROPERTY(double headerX READ headerX NOTIFY changed)
  Q_PROPERTY(double headerY READ headerY NOTIFY changed)
  Q_PROPERTY(double headerSize READ headerSize NOTIFY changed)
  Q_PROPERTY(double safeTop READ safeTop NOTIFY changed)
  Q_PROPERTY(double safeBottom READ safeBottom NOTIFY changed)
  Q_PROPERTY(double keyboardHeight READ keyboardHeight NOTIFY changed)
  Q_PROPERTY(double bottomInset READ bottomInset NOTIFY changed)
  // The root view, whose size drives the layout and whose window's focused control is kept in view.
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

 public:
  static constexpr double kWideFrom = 820;
  static constexpr double kMinimumPageHeight = 120;

  explicit MainViewLayout(QObject* parent = nullptr);

  // The layout for a size; nothing (the previous values stay) unless both are positive.
  static std::optional<LayoutValues> Compute(double width, double height, const QMarginsF& safeArea,
                                             double keyboardHeight);

  // Recomputes the values for this size with the current safe area and keyboard.
  void ApplyLayout(double width, double height);
  const LayoutValues& Values() const { return values_; }

  // From the platform: what the system bars cover, and the on-screen keyboard's height (0 when closed).
  void SetSafeArea(const QMarginsF& safeArea);
  void SetKeyboardHeight(double height);
  const QMarginsF& SafeArea() const { return safeArea_; }

  bool narrow() const { return values_.narrow; }
  double sceneHeight() const { return values_.sceneHeight; }
  double groundRatio() const { return values_.groundRatio; }
  double anchorRatio() const { return values_.anchorRatio; }
  // The page's room within the view: the width follows the margins (narrow) or is set (wide, against the right
  // margin); the height is the most the page may take.
  QRectF pageRect() const;
  double pageMaxHeight() const { return values_.pageMaxHeight; }
  double overlayTop() const { return values_.overlayMargin.top(); }
  double overlayBottom() const { return values_.overlayMargin.bottom(); }
  double overlayMaxHeight() const { return values_.overlayMaxHeight; }
  double headerX() const { return values_.headerMargin.left(); }
  double headerY() const { return values_.headerMargin.top(); }
  double headerSize() const { return values_.headerSize; }
  double safeTop() const { return safeArea_.top(); }
  double safeBottom() const { return safeArea_.bottom(); }
  double keyboardHeight() const { return keyboardHeight_; }
  double bottomInset() const { return std::max(safeArea_.bottom(), keyboardHeight_); }
  QQuickItem* view() const { return view_; }
  void setView(QQuickItem* view);

 Q_SIGNALS:
  void changed();
  void viewChanged();

 private:
  void Relayout();
  void FollowKeyboard();
  // Keeps the focused control in view once the layout has settled (posted, so the new geometry is in place).
  void PostRevealFocus();

  QPointer<QQuickItem> view_;
  QMarginsF safeArea_;
  double keyboardHeight_ = 0;
  double width_ = 0;
  double height_ = 0;
  LayoutValues values_;
};

}  // namespace quorvel::app
