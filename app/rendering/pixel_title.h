#pragma once
// The application's name as a drawn title in the pixel font: two coloured parts, each with a lighter top, inside
// a dark outline one pixel wide and two pixels deep at the bottom.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <vector>

namespace quorvel::app {

class PixelTitle : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double textSize READ textSize WRITE setTextSize NOTIFY textSizeChanged)
  // Units per logical pixel of the outline ("scale" is taken by every item's own scaling).
  Q_PROPERTY(double pixelScale READ pixelScale WRITE setPixelScale NOTIFY pixelScaleChanged)

 public:
  static constexpr double kDefaultTextSize = 36;
  static constexpr double kDefaultScale = 3.0;
  // The share of each letter's height, from the top, drawn in the part's top colour.
  static constexpr double kTopShare = 0.38;

  struct Part {
    const char* text;
    QRgb main;
    QRgb top;
  };
  static constexpr Part kParts[] = {{"Quor", 0xFF7CC4F7, 0xFFDDF0FF}, {"vel", 0xFFFFCF5C, 0xFFFFF3C4}};
  static constexpr QRgb kOutline = 0xFF3B2F4A;

  explicit PixelTitle(QQuickItem* parent = nullptr);

  double textSize() const { return textSize_; }
  void setTextSize(double value);
  double pixelScale() const { return pixelScale_; }
  void setPixelScale(double value);

  // The outlines of the parts' letters, in item coordinates, one per part that could be built.
  const std::vector<QPainterPath>& Geometry() const { return geometry_; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void textSizeChanged();
  void pixelScaleChanged();

 private:
  // Rebuilds the letters' outlines and takes their size.
  void Measure();

  double textSize_ = kDefaultTextSize;
  double pixelScale_ = kDefaultScale;
  std::vector<QPainterPath> geometry_;
  std::vector<const Part*> drawnParts_;  // the part of each outline in geometry_
};

}  // namespace quorvel::app
