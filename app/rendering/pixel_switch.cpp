/*
 * Turns clicks and key presses into a checked state and draws that state as a sliding knob. Input
 * handlers end in Toggle(), which goes through setChecked() to FollowChecked(); that either jumps
 * the knob or starts the slide. Both routes move the knob through setKnobOffset(), which requests
 * the repaint, so paint() works from the offset and not from the checked state.
 */
#include "pixel_switch.h"

#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "pixel_frame.h"
#include "sound_effects.h"

namespace quorvel::app {

PixelSwitch::PixelSwitch(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(kWidth, kHeight);
  setAcceptedMouseButtons(Qt::LeftButton);
  setActiveFocusOnTab(true);
  setCursor(Qt::PointingHandCursor);
  slide_.setDuration(kSlideMilliseconds);
  slide_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&slide_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { setKnobOffset(value.toDouble()); });
}

void PixelSwitch::setChecked(bool value) {
  if (checked_ == value) return;
  checked_ = value;
  // Reads checked_, so it has to come after the assignment.
  FollowChecked();
  Q_EMIT checkedChanged();
}

void PixelSwitch::setOnTrack(const QColor& value) {
  if (onTrack_ == value) return;
  onTrack_ = value;
  Q_EMIT onTrackChanged();
  update();
}

void PixelSwitch::setKnob(const QColor& value) {
  if (knob_ == value) return;
  knob_ = value;
  Q_EMIT knobChanged();
  update();
}

void PixelSwitch::setOffTrack(const QColor& value) {
  if (offTrack_ == value) return;
  offTrack_ = value;
  Q_EMIT offTrackChanged();
  update();
}

void PixelSwitch::setBorder(const QColor& value) {
  if (border_ == value) return;
  border_ = value;
  Q_EMIT borderChanged();
  update();
}

// Expects 0 to 1: paint() does not clamp, so a value outside would put the knob beyond the track.
void PixelSwitch::setKnobOffset(double value) {
  if (knobOffset_ == value) return;
  knobOffset_ = value;
  Q_EMIT knobOffsetChanged();
  update();
}

void PixelSwitch::FollowChecked() {
  const double target = checked_ ? 1.0 : 0.0;
  // Stopped first, or a slide still running would overwrite the jump below with its next step.
  slide_.stop();
  if (!isComponentComplete() || window() == nullptr || !isVisible()) {
    // Nobody would see the slide: a switch created checked starts on, without sliding there.
    setKnobOffset(target);
    return;
  }
  // Starting from the present offset lets a switch reversed halfway turn back without a leap.
  slide_.setStartValue(knobOffset_);
  slide_.setEndValue(target);
  slide_.start();
}

void PixelSwitch::Toggle() {
  // The state changes first, so a handler of toggled() already reads the new value.
  setChecked(!checked_);
  SoundEffects::Play(SoundEffect::Toggle);
  Q_EMIT toggled();
}

void PixelSwitch::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  pressed_ = true;
  if (activeFocusOnTab()) forceActiveFocus(Qt::MouseFocusReason);
  event->accept();
}

void PixelSwitch::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) {
    event->ignore();
    return;
  }
  pressed_ = false;
  event->accept();
  // Releasing outside the item cancels the click.
  if (contains(event->position())) Toggle();
}

// The grab can be lost with no release to follow; forgetting the press keeps a later release from
// toggling.
void PixelSwitch::mouseUngrabEvent() { pressed_ = false; }

void PixelSwitch::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Enter:
    case Qt::Key_Return:
      event->accept();
      // A held key toggles once; its repeats are accepted but do nothing.
      if (!event->isAutoRepeat()) Toggle();
      return;
    default: QQuickPaintedItem::keyPressEvent(event);
  }
}

void PixelSwitch::focusInEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Focus gained for any other reason, a click included, shows no ring.
  keyboardFocus_ =
      reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
  update();
}

void PixelSwitch::focusOutEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusOutEvent(event);
  keyboardFocus_ = false;
  update();
}

void PixelSwitch::paint(QPainter* painter) {
  const double u = kUnit;
  painter->setRenderHint(QPainter::Antialiasing, false);
  // Rounding keeps the edges on whole units: in a height of 31, the top lies at 4, not 3.5.
  const QRectF box(width() - kWidth, std::round((height() - kHeight) / 2), kWidth, kHeight);
  if (border_.isValid()) NotchedFill(*painter, box, u, border_);
  if (ShowsFocusRing()) {
    // The outer two units of the border turn yellow; its inner unit stays, so the ring never touches the track.
    NotchedFill(*painter, box, u, QColor::fromRgba(kFocusRing));
    if (border_.isValid()) NotchedFill(*painter, box.adjusted(2, 2, -2, -2), u, border_);
  }
  const QColor track = knobOffset_ > 0.5 ? onTrack_ : offTrack_;
  if (track.isValid()) NotchedFill(*painter, box.adjusted(u, u, -u, -u), u, track);
  // The knob moves in six steps of 3 units: offset 0.4 gives 2.4, rounded to 2, so 6 units. At
  // offset 1 it has moved 18 and ends 3 units short of the box's right edge, as it starts 3 units
  // from the left.
  const double travel = std::round(knobOffset_ * kKnobSize / u) * u;
  const QRectF knob(box.x() + u + travel, box.y() + u, kKnobSize, kKnobSize);
  if (border_.isValid()) NotchedFill(*painter, knob, u, border_);
  if (knob_.isValid()) NotchedFill(*painter, knob.adjusted(u, u, -u, -u), u, knob_);
}

}  // namespace quorvel::app
