#pragma once
// A drawn box with cut corners around one child: a border, a fill, a top highlight and a drop shadow, each in
// whole logical pixels. A sunken frame drops its shadow and sits lower by the shadow's depth, which reads as
// pressed.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QRectF>

class QPainter;

namespace quorvel::app {

// Fills `box` less its four corner squares of side `corner`, as one polygon.
void NotchedBox(QPainter& painter, const QRectF& box, double corner, const QColor& color);
// Fills the same shape as NotchedBox with rectangles: a full-height middle column and the two side strips between
// the corners. The pieces do not overlap, so a translucent colour blends once everywhere.
void NotchedFill(QPainter& painter, const QRectF& box, double corner, const QColor& color);

class PixelFrame : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_CLASSINFO("DefaultProperty", "contentItem")
  // An invalid colour draws no such part.
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY fillChanged)
  Q_PROPERTY(QColor border READ border WRITE setBorder NOTIFY borderChanged)
  Q_PROPERTY(QColor shadow READ shadow WRITE setShadow NOTIFY shadowChanged)
  Q_PROPERTY(QColor highlight READ highlight WRITE setHighlight NOTIFY highlightChanged)
  // Units per logical pixel ("scale" is taken by every item's own scaling).
  Q_PROPERTY(double pixelScale READ pixelScale WRITE setPixelScale NOTIFY pixelScaleChanged)
  // The shadow's depth in logical pixels.
  Q_PROPERTY(int depth READ depth WRITE setDepth NOTIFY depthChanged)
  Q_PROPERTY(bool sunken READ sunken WRITE setSunken NOTIFY sunkenChanged)
  // Room between the frame and the child, on every side.
  Q_PROPERTY(double padding READ padding WRITE setPadding NOTIFY paddingChanged)
  Q_PROPERTY(QQuickItem* contentItem READ contentItem WRITE setContentItem NOTIFY contentItemChanged)

 public:
  static constexpr double kDefaultScale = 3.0;

  explicit PixelFrame(QQuickItem* parent = nullptr);

  QColor fill() const { return fill_; }
  void setFill(const QColor& value);
  QColor border() const { return border_; }
  void setBorder(const QColor& value);
  QColor shadow() const { return shadow_; }
  void setShadow(const QColor& value);
  QColor highlight() const { return highlight_; }
  void setHighlight(const QColor& value);
  double pixelScale() const { return pixelScale_; }
  void setPixelScale(double value);
  int depth() const { return depth_; }
  void setDepth(int value);
  bool sunken() const { return sunken_; }
  void setSunken(bool value);
  double padding() const { return padding_; }
  void setPadding(double value);
  QQuickItem* contentItem() const { return contentItem_; }
  void setContentItem(QQuickItem* item);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void fillChanged();
  void borderChanged();
  void shadowChanged();
  void highlightChanged();
  void pixelScaleChanged();
  void depthChanged();
  void sunkenChanged();
  void paddingChanged();
  void contentItemChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  // The frame's thickness: one pixel on the left, top and right; the border plus the shadow at the bottom.
  double SideThickness() const { return pixelScale_; }
  double BottomThickness() const { return pixelScale_ * (depth_ + 1); }
  void Measure();
  void Arrange();

  QColor fill_;
  QColor border_;
  QColor shadow_;
  QColor highlight_;
  double pixelScale_ = kDefaultScale;
  int depth_ = 1;
  bool sunken_ = false;
  double padding_ = 0;
  QPointer<QQuickItem> contentItem_;
};

}  // namespace quorvel::app
