#pragma once
// Progress as a row of drawn cells in a notched frame: the cells up to the fraction done are lit, or, while the
// fraction is unknown, a block of five cells runs from left to right and starts again. A sheen moves along the
// lit cells in both cases, so the bar repaints on every frame of its window while it is shown.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <vector>

class QQuickWindow;

namespace quorvel::app {

class PixelProgressBar : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // The fraction done, 0 to 1 (values outside are clamped when drawn).
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
  Q_PROPERTY(bool indeterminate READ indeterminate WRITE setIndeterminate NOTIFY indeterminateChanged)
  // An invalid colour draws no such part; without a fill no cell is drawn.
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY fillChanged)
  Q_PROPERTY(QColor track READ track WRITE setTrack NOTIFY trackChanged)
  Q_PROPERTY(QColor border READ border WRITE setBorder NOTIFY borderChanged)
  // Units per logical pixel ("scale" is taken by every item's own scaling).
  Q_PROPERTY(double pixelScale READ pixelScale WRITE setPixelScale NOTIFY pixelScaleChanged)

 public:
  static constexpr double kDefaultScale = 3.0;
  static constexpr double kDefaultWidth = 120;
  // How fast the block and the sheen move, in cells per second.
  static constexpr double kCellsPerSecond = 12;
  static constexpr int kBlockCells = 5;

  explicit PixelProgressBar(QQuickItem* parent = nullptr);

  double value() const { return value_; }
  void setValue(double value);
  bool indeterminate() const { return indeterminate_; }
  void setIndeterminate(bool value);
  QColor fill() const { return fill_; }
  void setFill(const QColor& value);
  QColor track() const { return track_; }
  void setTrack(const QColor& value);
  QColor border() const { return border_; }
  void setBorder(const QColor& value);
  double pixelScale() const { return pixelScale_; }
  void setPixelScale(double value);

  // The number of cells that fit a bar `width` units wide at `scale` units per pixel: each cell is three pixels
  // wide with a one-pixel gap, inside a one-pixel border and a one-pixel margin.
  static int CellCount(double width, double scale);
  // The cell that leads the moving block and the sheen at `seconds`; the sheen sits on cell Head - 3.
  static int Head(int cells, double seconds);
  // The indices of the cells drawn at `seconds`, left to right.
  static std::vector<int> DrawnCells(int cells, double value, bool indeterminate, double seconds);

  // The time of the frame being drawn, in seconds; the window's frames set it while the bar is shown.
  double FrameTime() const { return frameTime_; }
  void SetFrameTime(double seconds);
  bool IsAnimating() const { return animatedWindow_ != nullptr; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void valueChanged();
  void indeterminateChanged();
  void fillChanged();
  void trackChanged();
  void borderChanged();
  void pixelScaleChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  // Whether time changes the picture: there are lit cells to draw.
  bool Moves() const;
  // Follows the window's frames while the bar is in `window`, visible, and moving; stops otherwise.
  void FollowFrames(QQuickWindow* window);
  void OnFrame();

  double value_ = 0;
  bool indeterminate_ = false;
  QColor fill_;
  QColor track_;
  QColor border_;
  double pixelScale_ = kDefaultScale;
  double frameTime_ = 0;
  QElapsedTimer clock_;
  QPointer<QQuickWindow> animatedWindow_;
  QMetaObject::Connection frameConnection_;
};

}  // namespace quorvel::app
