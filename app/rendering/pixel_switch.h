#pragma once
// An on/off switch drawn as pixels: a notched track at the item's right edge with a square knob that slides
// across it. The user toggles it with a click, or with Space, Enter or Return while it has the focus; each such
// toggle plays the toggle sound and emits toggled(). Setting `checked` from code is silent.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

namespace quorvel::app {

class PixelSwitch : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY checkedChanged)
  // An invalid colour draws no such part.
  Q_PROPERTY(QColor onTrack READ onTrack WRITE setOnTrack NOTIFY onTrackChanged)
  Q_PROPERTY(QColor knob READ knob WRITE setKnob NOTIFY knobChanged)
  Q_PROPERTY(QColor offTrack READ offTrack WRITE setOffTrack NOTIFY offTrackChanged)
  Q_PROPERTY(QColor border READ border WRITE setBorder NOTIFY borderChanged)
  // Where the knob is, 0 (off, left) to 1 (on, right); follows `checked` through a short slide.
  Q_PROPERTY(double knobOffset READ knobOffset WRITE setKnobOffset NOTIFY knobOffsetChanged)

 public:
  // The switch's one logical pixel, whatever the scale of the controls around it.
  static constexpr double kUnit = 3;
  static constexpr double kWidth = 42;
  static constexpr double kHeight = 24;
  static constexpr double kKnobSize = 18;
  static constexpr int kSlideMilliseconds = 140;
  // The keyboard focus ring (the palette's yellow, the same in both themes).
  static constexpr QRgb kFocusRing = 0xFFFFCF5C;

  explicit PixelSwitch(QQuickItem* parent = nullptr);

  bool checked() const { return checked_; }
  void setChecked(bool value);
  QColor onTrack() const { return onTrack_; }
  void setOnTrack(const QColor& value);
  QColor knob() const { return knob_; }
  void setKnob(const QColor& value);
  QColor offTrack() const { return offTrack_; }
  void setOffTrack(const QColor& value);
  QColor border() const { return border_; }
  void setBorder(const QColor& value);
  double knobOffset() const { return knobOffset_; }
  void setKnobOffset(double value);

  // Whether the focus ring shows: the switch has the active focus and got it from the keyboard.
  bool ShowsFocusRing() const { return hasActiveFocus() && keyboardFocus_; }
  // Toggles as the user does: the change, then the toggle sound and toggled().
  void Toggle();
  Q_INVOKABLE void toggle() { Toggle(); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void checkedChanged();
  void toggled();
  void onTrackChanged();
  void knobChanged();
  void offTrackChanged();
  void borderChanged();
  void knobOffsetChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // Moves the knob towards the checked state: a slide while the switch is on screen, a jump otherwise.
  void FollowChecked();

  bool checked_ = false;
  QColor onTrack_;
  QColor knob_;
  QColor offTrack_;
  QColor border_;
  double knobOffset_ = 0;
  bool pressed_ = false;
  bool keyboardFocus_ = false;
  QVariantAnimation slide_;
};

}  // namespace quorvel::app
