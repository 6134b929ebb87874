#pragma once
// One sprite of the sheet, drawn as enlarged pixels, centred in the item at whole-unit offsets so it stays crisp.
// An unknown key draws nothing and takes no room.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace quorvel::app {

class PixelSprite : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString spriteKey READ spriteKey WRITE setSpriteKey NOTIFY spriteKeyChanged)
  // Units per sprite pixel ("scale" is taken by every item's own scaling).
  Q_PROPERTY(double pixelScale READ pixelScale WRITE setPixelScale NOTIFY pixelScaleChanged)
  Q_PROPERTY(QColor tint READ tint WRITE setTint NOTIFY tintChanged)

 public:
  static constexpr double kDefaultScale = 3.0;

  explicit PixelSprite(QQuickItem* parent = nullptr);

  QString spriteKey() const { return spriteKey_; }
  void setSpriteKey(const QString& value);
  double pixelScale() const { return pixelScale_; }
  void setPixelScale(double value);
  QColor tint() const { return tint_; }
  void setTint(const QColor& value);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void spriteKeyChanged();
  void pixelScaleChanged();
  void tintChanged();

 private:
  void Measure();

  QString spriteKey_;
  double pixelScale_ = kDefaultScale;
  QColor tint_;
};

}  // namespace quorvel::app
