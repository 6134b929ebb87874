/*
 * Paints an animated landscape with a figure whose movement depends on the status kind. While the
 * window is visible a timer advances frameTime_, and every third tick may ask for a repaint, which
 * ends in RenderFrame. That computes the metrics, lays down the cached background and draws the
 * moving layers over it. Moving things are placed as functions of frameTime_, so no position is
 * carried from one frame to the next. The background is rebuilt only when its key differs or
 * DropBackground has cleared it. Scattered details take their places from SceneHash and therefore
 * stay put.
 */
#include "status_scene.h"

#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QQuickWindow>
#include <QScreen>
#include <algorithm>
#include <cstring>
#include <numbers>

#include "server_status_view.h"
#include "sprite_sheet.h"
#include "theme.h"

namespace quorvel::app {
namespace {

constexpr double kPi = std::numbers::pi;

// Truncation of a double to a 32-bit integer.
int Trunc(double v) { return static_cast<int>(v); }

// The position snapped to the scene's pixel grid.
QPointF Snap(double x, double y, double p) { return {SceneRound(x / p) * p, SceneRound(y / p) * p}; }

QColor Parse(const char* text) { return QColor::fromString(QLatin1String(text)); }

// When the painter draws into an image that the background covers pixel for pixel (same size, a plain scale that
// maps the item onto the whole image, nothing clipped, blended or faded), copies the background's lines straight
// into it and returns true; that is what drawImage would do, at the speed of a memory copy. Otherwise returns false.
bool CopyOnto(QPainter& painter, const QImage& background, double width, double height) {
  const QPaintEngine* engine = painter.paintEngine();
  QPaintDevice* device = painter.device();
  if (engine == nullptr || engine->type() != QPaintEngine::Raster || device == nullptr ||
      device->devType() != QInternal::Image) {
    return false;
  }
  // The cast relies on the device type checked above.
  auto* target = static_cast<QImage*>(device);
  const QImage::Format format = target->format();
  // The background is opaque RGB32, which reads the same in these three formats.
  if (background.format() != QImage::Format_RGB32 ||
      (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
       format != QImage::Format_ARGB32_Premultiplied) ||
      target->size() != background.size()) {
    return false;
  }
  const QTransform transform = painter.deviceTransform();
  if (transform.type() > QTransform::TxScale || transform.dx() != 0 || transform.dy() != 0 ||
      std::abs(width * transform.m11() - target->width()) > 1e-6 ||
      std::abs(height * transform.m22() - target->height()) > 1e-6) {
    return false;
  }
  if (painter.hasClipping() || painter.opacity() < 1 ||
      (painter.compositionMode() != QPainter::CompositionMode_SourceOver &&
       painter.compositionMode() != QPainter::CompositionMode_Source)) {
    return false;
  }
  // Four bytes per pixel. Lines are copied one at a time because the two images may pad their
  // lines differently.
  const qsizetype lineBytes = qsizetype(background.width()) * 4;
  for (int y = 0; y < background.height(); ++y)
    std::memcpy(target->scanLine(y), background.constScanLine(y), lineBytes);
  return true;
}

}  // namespace

double SceneHash(int n) {
  const double v = std::sin(n * 12.9898 + 78.233) * 43758.5453;
  return v - std::floor(v);
}

// Mixes channel by channel: t = 0 gives a and t = 1 gives b, with fractions cut off, so halfway
// from 0 to 255 is 127. The result is opaque; t must stay within 0 to 1 to keep the channels in
// range.
QColor MixColour(double t, QColor a, QColor b) {
  const auto channel = [t](int from, int to) { return Trunc(from + (to - from) * t); };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

// Darkens by f but keeps blue 15% stronger for a cool night tone: at f = 0.55 a value of 100
// becomes 55 in red and green and 63 in blue. The cap matters when f is near 1.
QColor NightShade(double f, QColor c) {
  return QColor(Trunc(c.red() * f), Trunc(c.green() * f), Trunc(std::min(c.blue() * f * 1.15, 255.0)));
}

// Derives the scene pixel from the shorter side, then snaps the ground line and the anchor to
// multiples of it. A shorter side of 510 at scaling 1.25 gives 510 / 170 = 3, then 3.75 device
// pixels, rounded to 4, so the pixel is 4 / 1.25 = 3.2 units.
SceneMetrics ComputeSceneMetrics(double width, double height, double scaling, double groundRatio, double anchorRatio) {
  const double s = scaling > 0 ? scaling : 1.0;
  double p = std::clamp(SceneRound(std::min(width, height) / 170), 2.0, 4.0);
  // A scene pixel covers whole device pixels.
  p = SceneRound(p * s) / s;
  return {width, height, p, SceneRound(height * groundRatio / p) * p, SceneRound(width * anchorRatio / p) * p};
}

const ScenePalette& ScenePalette::Instance() {
  // Filled once, on the first call; the language makes other threads wait until it is complete.
  static const ScenePalette palette = [] {
    ScenePalette c;
    c.skyTopDay = Parse("#8FD0FF");
    c.skyBottomDay = Parse("#EAF7FF");
    c.skyTopNight = Parse("#16132E");
    c.skyBottomNight = Parse("#4A3F86");
    c.farRidgeDay = Parse("#9CC3E6");
    c.farCrestDay = Parse("#C3DDF3");
    c.farCapDay = Parse("#F7FBFF");
    c.farRidgeNight = Parse("#2B2758");
    c.farCrestNight = Parse("#423C7E");
    c.farCapNight = Parse("#8C88C6");
    c.nearRidgeDay = Parse("#7FC8A0");
    c.nearCrestDay = Parse("#A8E2B4");
    c.nearRidgeNight = Parse("#1E3B4F");
    c.nearCrestNight = Parse("#2D5A66");
    c.stratum1 = Parse("#C98A4B");
    c.stratum2 = Parse("#A9703F");
    c.stratum3 = Parse("#8A5A2E");
    c.stratum4 = Parse("#6A4327");
    c.cross1 = Parse("#FFCF5C");
    c.cross2 = Parse("#7CC4F7");
    c.cross3 = Parse("#FF8AAE");
    c.cross4 = Parse("#9BE38A");
    c.glow = Parse("#FFC65A");
    c.nightLight = Parse("#EFFF9E");
    // Must come after glow has been set.
    c.wave = c.glow;
    return c;
  }();
  return palette;
}

const IslandColours& IslandColours::Instance() {
  static const IslandColours colours = [] {
    IslandColours c;
    c.islandRow0Day = Parse("#9BE38A");
    c.islandRow0Night = Parse("#3F8F77");
    c.islandRow1Day = Parse("#5FC970");
    c.islandRow1Night = Parse("#2A6656");
    return c;
  }();
  return colours;
}

// Gives the figure's pose at time t without keeping state. A kind other than Busy or Running uses
// the slow period of 3.2 s and the hop of 4 scene pixels.
FigureMotion FigureMotionAt(int kind, double t) {
  double period = 3.2;
  double hop = 4;
  if (kind == static_cast<int>(StatusKind::Busy)) {
    period = 0.9;
    hop = 3;
  } else if (kind == static_cast<int>(StatusKind::Running)) {
    period = 1.6;
    hop = 6;
  }
  FigureMotion motion;
  // The first 35% of a period is the jump and the rest is spent on the ground. For Running, t =
  // 0.28 gives ph = 0.175, the top of the arc, with a lift of 6. On the ground the sine dips the
  // height to 0.92 in the first half and is cut to zero in the second, so the figure then stands
  // still.
  const double ph = std::fmod(t, period) / period;
  if (ph < 0.35) {
    // A jump.
    motion.lift = hop * std::sin(kPi * ph / 0.35);
  } else {
    // A breath on the ground.
    motion.squash = 1 - 0.08 * std::max(0.0, std::sin(2 * kPi * (ph - 0.35) / 0.65));
  }
  // A blink of 0.14 s every 4.7 s.
  motion.sprite = std::fmod(t, 4.7) < 0.14 ? QStringLiteral("figureBlink") : QStringLiteral("figure");
  return motion;
}

// Places the island to the right of the anchor, but at least 28 scene pixels from the right edge,
// which leaves room for its 22. It bobs by up to two pixels; with fewer than 30 pixels of sky
// above it there is no island.
std::optional<QPointF> IslandOrigin(const SceneMetrics& m, double t) {
  const double p = m.pixel;
  const double x0 = SceneRound(std::min(m.width - 28 * p, m.anchorX + 34 * p) / p) * p;
  const double y0 = SceneRound((0.46 * m.groundY + 2 * p * std::sin(0.7 * t)) / p) * p;
  if (y0 < 30 * p) return std::nullopt;
  return QPointF(x0, y0);
}

StatusScene::StatusScene(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Promises that painting covers the whole item, which holds because RenderFrame lays the opaque
  // background over the full size before anything else.
  setOpaquePainting(true);
  setAntialiasing(false);
  // Hit-testable over the whole item; presses off the sun or moon are ignored and go on to what lies below.
  setAcceptedMouseButtons(Qt::LeftButton);
  // The default coarse timer may be several percent off, which would make the short frame
  // intervals uneven.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &StatusScene::Tick);
  // The night flag is part of the background key, so a theme switch rebuilds the landscape at the next paint.
  connect(&Theme::Instance(), &Theme::changed, this, [this] { update(); });
  // Made with a parent already in a window: the base class saw that window before this class existed.
  if (window() != nullptr) Attach(window());
}

StatusScene::~StatusScene() = default;

void StatusScene::setKind(int value) {
  if (kind_ == value) return;
  kind_ = value;
  Q_EMIT kindChanged();
  update();
}

void StatusScene::setGroundRatio(double value) {
  if (groundRatio_ == value) return;
  groundRatio_ = value;
  Q_EMIT groundRatioChanged();
  update();
}

void StatusScene::setAnchorRatio(double value) {
  if (anchorRatio_ == value) return;
  anchorRatio_ = value;
  Q_EMIT anchorRatioChanged();
  update();
}

// Null goes back to the shared sheet. The sheet is not copied, so the caller keeps it alive while
// it is in use here. The cache has to be dropped by hand because the sheet is not part of the
// background key.
void StatusScene::UseSpriteSheet(const SpriteSheet* sheet) {
  sheet_ = sheet;
  DropBackground();
  update();
}

const SpriteSheet& StatusScene::Sheet() const { return sheet_ != nullptr ? *sheet_ : SpriteSheet::Shared(); }

// Returns null for a key the sheet does not have; the drawing code then leaves that sprite out.
const Sprite* StatusScene::Find(const char* key) const { return Sheet().FindSprite(QLatin1String(key)); }

double StatusScene::RenderScaling() const {
  QQuickWindow* w = window();
  return w != nullptr ? w->effectiveDevicePixelRatio() : 1.0;
}

void StatusScene::DropBackground() {
  background_ = QImage();
  backgroundKey_.reset();
}

// Frame driving.

void StatusScene::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  // The change data is a union, and its window member is meaningful only for this kind of change.
  if (change != ItemSceneChange) return;
  // Detaching first also covers a move straight from one window to another, where the old window's
  // connections have to go.
  Detach();
  if (data.window != nullptr) Attach(data.window);
}

// Restarts the clock and the frame count for the new window. frameTime_ keeps its old value until
// the first tick.
void StatusScene::Attach(QQuickWindow* window) {
  attached_ = true;
  window_ = window;
  frameCount_ = 0;
  clock_.start();
  visibleConnection_ = connect(window, &QWindow::visibleChanged, this, &StatusScene::UpdateTimer);
  screenConnection_ = connect(window, &QWindow::screenChanged, this, &StatusScene::UpdateTimer);
  UpdateTimer();
}

void StatusScene::Detach() {
  if (!attached_) return;
  attached_ = false;
  timer_.stop();
  disconnect(visibleConnection_);
  disconnect(screenConnection_);
  window_ = nullptr;
  DropBackground();
}

// Runs the timer only while the window is visible, at about the screen's refresh rate: 60 Hz gives
// 1000 / 60 = 16.7, rounded to 17 ms. It is called again when the window's visibility or screen
// changes.
void StatusScene::UpdateTimer() {
  if (!attached_ || window_ == nullptr || !window_->isVisible()) {
    timer_.stop();
    return;
  }
  const QScreen* screen = window_->screen();
  double rate = screen != nullptr ? screen->refreshRate() : 0;
  // Written as a negation so that NaN also falls back to 60, as zero and negative rates do.
  if (!(rate > 0)) rate = 60;
  timer_.setInterval(std::max(1, static_cast<int>(SceneRound(1000 / rate))));
  if (!timer_.isActive()) timer_.start();
}

void StatusScene::Tick() {
  if (!attached_) return;
  // Time advances only here, so the layers of one frame agree on it, and a repaint for another
  // reason, such as a new theme, shows the scene at the last tick's time.
  frameTime_ = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
  ++frameCount_;
  // A third of the display's rate, and nothing while hidden.
  if (frameCount_ % 3 == 0 && isVisible() && window_ != nullptr && window_->isExposed()) update();
}

// Rendering.

void StatusScene::paint(QPainter* painter) { RenderFrame(*painter, RenderScaling()); }

void StatusScene::RenderFrame(QPainter& painter, double scaling) {
  // Also rejects NaN, which a plain comparison with <= 0 would let through.
  if (!(width() > 0) || !(height() > 0)) return;
  const double s = scaling > 0 ? scaling : 1.0;
  const bool night = Theme::Instance().dark();
  const SceneMetrics m = ComputeSceneMetrics(width(), height(), s, groundRatio_, anchorRatio_);
  const QImage& background = Background(m, s, night);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setPen(Qt::NoPen);
  if (!CopyOnto(painter, background, m.width, m.height)) {
    painter.drawImage(QRectF(0, 0, m.width, m.height), background, QRectF(background.rect()));
  }
  DrawMovingLayers(painter, m, night);
  painter.restore();
}

// Returns the cached landscape, or builds it when an input differs. The reference points at the
// member, so it is good only until the next rebuild or drop.
const QImage& StatusScene::Background(const SceneMetrics& m, double scaling, bool night) {
  const BackgroundKey key{m.width, m.height, scaling, night, groundRatio_, anchorRatio_};
  if (!background_.isNull() && backgroundKey_ == key) return background_;
  // Lets go of the old image before the new one is allocated, so that two large images are not
  // held at once.
  background_ = QImage();
  // Rounded up so that a partial device pixel at the edge is covered: 100.5 units at scaling 1.5
  // are 150.75, so 151 pixels.
  QImage image(std::max(1, static_cast<int>(std::ceil(m.width * scaling))),
               std::max(1, static_cast<int>(std::ceil(m.height * scaling))), QImage::Format_RGB32);
  // 96 dots per inch.
  image.setDotsPerMeterX(3780);
  image.setDotsPerMeterY(3780);
  const ScenePalette& c = ScenePalette::Instance();
  // Whatever the layers leave uncovered shows the sky's lowest colour.
  image.fill(night ? c.skyBottomNight : c.skyBottomDay);
  {
    // The enclosing block ends this painter before the image is moved into the cache; an image
    // must not be moved while it is being painted on.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.scale(scaling, scaling);
    DrawBackground(painter, m, night);
  }
  background_ = std::move(image);
  backgroundKey_ = key;
  ++backgroundBuilds_;
  return background_;
}

// Layers go from back to front, each covering the foot of the one before: sky, far ridge, near
// ridge, earth and then the props.
void StatusScene::DrawBackground(QPainter& painter, const SceneMetrics& m, bool night) const {
  const ScenePalette& c = ScenePalette::Instance();
  const double p = m.pixel;

  // Sky: eight bands from the top colour to the bottom one.
  const double skyBand = std::ceil(m.groundY / 8 / p) * p;
  const QColor skyTop = night ? c.skyTopNight : c.skyTopDay;
  const QColor skyBottom = night ? c.skyBottomNight : c.skyBottomDay;
  // Dividing by 7 makes the first band exactly the top colour and the eighth exactly the bottom
  // one. The extra unit of height closes gaps between bands, and the next band paints over it.
  for (int i = 0; i < 8; ++i) {
    painter.fillRect(QRectF(0, i * skyBand, m.width, skyBand + 1), MixColour(i / 7.0, skyTop, skyBottom));
  }

  // Far ridge, with caps on its highest peaks.
  {
    const double maxH = std::min(m.groundY * 0.42, 220.0);
    const QColor body = night ? c.farRidgeNight : c.farRidgeDay;
    const QColor crest = night ? c.farCrestNight : c.farCrestDay;
    const QColor cap = night ? c.farCapNight : c.farCapDay;
    for (int k = 0; k * p < m.width; ++k) {
      const double x = k * p;
      const double n =
          0.55 * std::sin(0.0061 * x + 1.3) + 0.3 * std::sin(0.0173 * x + 0.4) + 0.08 * std::sin(0.041 * x);
      // The three sines keep n within 0.93 either way, so a column is between about 0.13 and 0.97
      // of maxH tall before rounding, and the ridge has no holes.
      const double h = SceneRound(maxH * (0.45 * n + 0.55) / p) * p;
      const double top = m.groundY - h;
      painter.fillRect(QRectF(x, top, p, h), body);
      painter.fillRect(QRectF(x, top, p, p), crest);
      // The cap is two scene pixels deep, plus one for every two by which the column exceeds the
      // limit: with maxH 200 and p 4 the limit is 172, so a column of 188 gets 2 + 2 = 4.
      if (h > 0.86 * maxH) {
        painter.fillRect(QRectF(x, top, p, p * (2 + SceneRound((h - 0.86 * maxH) / p / 2))), cap);
      }
    }
  }

  // Near ridge.
  {
    const double maxH = std::min(m.groundY * 0.2, 110.0);
    const QColor body = night ? c.nearRidgeNight : c.nearRidgeDay;
    const QColor crest = night ? c.nearCrestNight : c.nearCrestDay;
    for (int k = 0; k * p < m.width; ++k) {
      const double x = k * p;
      const double n = 0.6 * std::sin(0.0093 * x + 2.1) + 0.4 * std::sin(0.023 * x + 0.7);
      // The two added pixels keep the ridge visible where the sines reach their lowest point.
      const double h = SceneRound(maxH * (0.5 * n + 0.5) / p) * p + 2 * p;
      painter.fillRect(QRectF(x, m.groundY - h, p, h), body);
      painter.fillRect(QRectF(x, m.groundY - h, p, p), crest);
    }
  }

  DrawGround(painter, m, night);
  DrawProps(painter, m, night);
}

void StatusScene::DrawGround(QPainter& painter, const SceneMetrics& m, bool night) const {
  const Sprite* tile = Find(night ? "groundTileNight" : "groundTile");
  // Without a ground tile there is no earth at all.
  if (tile == nullptr) return;
  const ScenePalette& c = ScenePalette::Instance();
  const SpriteSheet& sheet = Sheet();
  const double p = m.pixel;

  // The tile row; a tile without width has nothing to repeat.
  const double tileW = tile->width * p;
  // With a width of zero the loop below would never reach the right edge and would not end.
  if (tileW > 0) {
    for (int k = 0; k * tileW < m.width; ++k) {
      sheet.DrawSprite(painter, k * tileW, m.groundY, p, 1.0, *tile, std::nullopt);
    }
  }

  // The four layers of earth, each with a wavy top edge and scattered specks.
  const double groundTop = m.groundY + tile->height * p;
  // Dividing by 3.2 rather than 4 makes the upper three layers thicker and leaves the fourth a
  // thin rest: a depth of 320 with p 4 gives bands of 100 and a last one of 20. In shallow ground
  // the minimum of 14 pixels applies, and lower layers may fall off the bottom.
  const double band = std::max(14 * p, SceneRound((m.height - groundTop) / 3.2 / p) * p);
  const std::array<QColor, 4> strata = {c.stratum1, c.stratum2, c.stratum3, c.stratum4};
  const QColor speckMix(SpeckMix);
  for (int i = 0; i < 4; ++i) {
    const QColor body = night ? NightShade(0.55, strata[i]) : strata[i];
    const QColor shaded = NightShade(0.84, body);
    const QColor mixed = MixColour(0.18, body, speckMix);
    const double y0 = groundTop + i * band;
    if (y0 > m.height) break;
    for (int k = 0; k * p < m.width; ++k) {
      const double x = k * p;
      // The first layer is flat so that it meets the tiles without a gap. The others shift by
      // about -1.5 to 3.5 pixels per column, and 977 * i gives each layer its own series of hash
      // values.
      const double wave = i == 0 ? 0 : SceneRound(1.5 * std::sin(0.05 * x + i) + 2 * SceneHash(k + 977 * i)) * p;
      // Filled down to the item's bottom edge, not just to the next layer, so the next layer's
      // wavy edge has earth behind it.
      painter.fillRect(QRectF(x, y0 + wave, p, m.height - y0 - wave + 1), body);
      if (i > 0) painter.fillRect(QRectF(x, y0 + wave, p, p), mixed);
    }
    // About one speck for every 70 scene pixels of the band's area: 800 by 100 units with p 4 is
    // 5000 scene pixels, so 72 specks.
    for (int j = 0; j < m.width * band / (p * p) / 70; ++j) {
      const double x = std::floor(SceneHash(7 * j + 131 * i) * m.width / p) * p;
      const double y = y0 + 2 * p + std::floor(SceneHash(13 * j + 71 * i) * band / p) * p;
      const QColor& brush = SceneHash(j + i) > 0.85 ? mixed : shaded;
      painter.fillRect(QRectF(x, y, (SceneHash(3 * j) > 0.7 ? 2 : 1) * p, p), brush);
    }
  }

  // Pebbles.
  const QColor pebble = night ? NightShade(0.55, c.stratum3) : c.stratum3;
  for (int k = 0; k < m.width / (40 * p); ++k) {
    const double x = std::floor(SceneHash(19 * k + 3) * m.width / p) * p;
    const double y = groundTop + 3 * p + std::floor(SceneHash(23 * k + 1) * band * 0.8 / p) * p;
    painter.fillRect(QRectF(x, y, 3 * p, 2 * p), pebble);
    painter.fillRect(QRectF(x + p, y - p, 2 * p, p), pebble);
  }

  // Small crosses, the same by day and night.
  const std::array<QColor, 4> crosses = {c.cross1, c.cross2, c.cross3, c.cross4};
  const QColor highlight(CrossHighlight);
  // The count grows with the area of the earth. If the ground reaches below the item the count is
  // negative and the loop does not run.
  const int count = Trunc(m.width * (m.height - groundTop) / (p * p * 700));
  for (int k = 0; k < count; ++k) {
    const double x = std::floor(SceneHash(31 * k + 5) * m.width / p) * p;
    const double y = groundTop + 8 * p + std::floor(SceneHash(17 * k + 9) * (m.height - groundTop) / p) * p;
    const QColor& colour = crosses[k % 4];
    painter.fillRect(QRectF(x, y, 3 * p, p), colour);
    painter.fillRect(QRectF(x + p, y - p, p, 3 * p), colour);
    painter.fillRect(QRectF(x + p, y - p, p, p), highlight);
  }
}

void StatusScene::DrawProps(QPainter& painter, const SceneMetrics& m, bool night) const {
  const double p = m.pixel;
  const double baseY = m.groundY + 2 * p;
  // Stands the sprite on the ground with its bottom edge `sink` scene pixels below baseY.
  const auto place = [&](double x, int sink, const char* key) {
    const Sprite* sprite = Find(key);
    if (sprite == nullptr) return;
    const QPointF at = Snap(x, baseY - sprite->height * p + sink * p, p);
    DrawAt(painter, *sprite, at.x(), at.y(), p, 1.0);
  };

  // The choice depends on the fraction and not on x, so a tuft keeps its look when the item is
  // resized.
  for (const double f : TuftFractions) place(f * m.width, 0, SceneHash(Trunc(f * 1000)) > 0.5 ? "tuftB" : "tuftA");

  const Sprite* landmark = Find("landmark");
  // The assumed width of 24 keeps the neighbouring props in place when the sheet has no landmark.
  const double lw = (landmark != nullptr ? landmark->width : 24) * p;
  const double lx = m.anchorX - lw - 22 * p;
  place(lx - 24 * p, 1, "propD");
  place(lx, 1, night ? "landmarkNight" : "landmark");
  place(lx - 8 * p, 1, "propB");
  place(lx + lw + 2 * p, 1, night ? "sidePropNight" : "sideProp");

  for (const PlantRow& row : PlantTable) {
    // Spreads fractions 0.4 to 1 from the anchor to the right edge, then adds 18 pixels. With
    // width 1000, anchor 400 and p 4, fraction 0.7 lands at 400 + 300 + 72 = 772. Smaller
    // fractions fall near the anchor and are dropped below, which keeps the figure's place free.
    const double x = m.anchorX + (m.width - m.anchorX) * (row.fraction - 0.4) / 0.6 + 18 * p;
    if (x > m.anchorX + 14 * p) place(x, 1, row.sprite);
  }
  // Fills the stretch left of the landmark in steps of 46 pixels, going a little past the edge so
  // that a prop can be cut off by it.
  for (double x = lx - 60 * p; x > -30 * p; x -= 46 * p) place(x, 1, SceneHash(Trunc(x)) > 0.5 ? "propA" : "propB");

  if (night) {
    // The landmark's light on the grass beside it.
    painter.save();
    painter.setOpacity(0.22);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ScenePalette::Instance().glow);
    painter.drawEllipse(QPointF(lx + lw + 4.5 * p, baseY - 10 * p), 9 * p, 7 * p);
    painter.restore();
  }
}

void StatusScene::DrawAt(QPainter& painter, const Sprite& sprite, double x, double y, double scale,
                         double opacity) const {
  Sheet().DrawSprite(painter, x, y, scale, opacity, sprite, std::nullopt);
}

// Draws what changes with time, from back to front, on top of the finished background. It also
// records where the sun or moon is for mousePressEvent.
void StatusScene::DrawMovingLayers(QPainter& painter, const SceneMetrics& m, bool night) {
  const ScenePalette& c = ScenePalette::Instance();
  const double p = m.pixel;
  const double t = frameTime_;
  const double baseY = m.groundY + 2 * p;

  // Stars, twinkling.
  if (night) {
    if (const Sprite* star = Find("star")) {
      for (int i = 0; i < 34; ++i) {
        // Hash values 3i + 1, 3i + 2 and 3i + 3 give a star its own x, y and phase, so the stars
        // do not twinkle together; opacity stays between 0.3 and 1.
        const double opacity = 0.3 + 0.7 * std::max(0.0, std::sin(1.2 * t + 2 * kPi * SceneHash(3 * i + 3)));
        const QPointF at = Snap(SceneHash(3 * i + 1) * m.width, SceneHash(3 * i + 2) * m.groundY * 0.5, p);
        DrawAt(painter, *star, at.x(), at.y(), p, opacity);
      }
    }
  }

  // The sun or the moon, bobbing; a press on it switches the theme.
  if (const Sprite* orb = Find(night ? "moon" : "sun")) {
    const double w = orb->width * p;
    const double h = orb->height * p;
    const double bob = SceneRound(1.5 * std::sin(0.5 * t)) * p;
    const QPointF at = Snap(std::min(m.anchorX + 46 * p, m.width - w - 10 * p), 0.12 * m.groundY + bob, p);
    // Updated with each frame so that the area follows the bobbing, with a margin of four scene
    // pixels that makes it easier to hit.
    toggleArea_ = QRectF(at.x(), at.y(), w, h).adjusted(-4 * p, -4 * p, 4 * p, 4 * p);
    DrawAt(painter, *orb, at.x(), at.y(), p, 1.0);
  }

  // Clouds drift in at the left edge, cross, leave at the right and come back.
  const double cloudOpacity = night ? 0.22 : 0.95;
  for (const CloudRow& row : CloudTable) {
    const Sprite* cloud = Find(row.sprite);
    if (cloud == nullptr) continue;
    const double w = cloud->width * p;
    // One cloud width is added at both ends, so the wrap from right to left happens out of sight.
    // At width 1000 and w 100, progress 0 is x -100 and progress 0.5 is x 500.
    const double span = m.width + 2 * w;
    const QPointF at = Snap(std::fmod(row.start + row.speed * t, 1.0) * span - w, row.height * m.groundY * 0.8, p);
    DrawAt(painter, *cloud, at.x(), at.y(), p, cloudOpacity);
  }

  // The floating island: two grassy rows over a wedge of earth.
  if (const std::optional<QPointF> origin = IslandOrigin(m, t)) {
    const double x0 = origin->x();
    const double y0 = origin->y();
    const IslandColours& ic = IslandColours::Instance();
    const QColor earth = night ? NightShade(0.55, c.stratum1) : c.stratum1;
    const QColor edge = night ? NightShade(0.55, c.stratum2) : c.stratum2;
    for (int i = 0; i < 7; ++i) {
      // Rows 0 and 1 are full width; from row 2 on, each is inset two more pixels on both sides,
      // so the widths run 22, 22, 18, 14, 10, 6, 2.
      const int k = i < 2 ? 0 : 2 * (i - 1);
      const QColor row = i == 0   ? (night ? ic.islandRow0Night : ic.islandRow0Day)
                         : i == 1 ? (night ? ic.islandRow1Night : ic.islandRow1Day)
                                  : earth;
      painter.fillRect(QRectF(x0 + k * p, y0 + i * p, (22 - 2 * k) * p, p), row);
      if (i >= 2) {
        painter.fillRect(QRectF(x0 + k * p, y0 + i * p, p, p), edge);
        painter.fillRect(QRectF(x0 + (21 - k) * p, y0 + i * p, p, p), edge);
      }
    }
    // The added pixel sinks the plant's foot into the top row of grass, so it does not seem to
    // hover.
    if (const Sprite* plant = Find("propA")) DrawAt(painter, *plant, x0 + 4 * p, y0 - plant->height * p + p, p, 1.0);
    if (const Sprite* prop = Find("islandProp")) {
      DrawAt(painter, *prop, x0 + 12 * p, y0 - prop->height * p + p, p, 1.0);
    }
  }

  // Birds, by day.
  if (!night) {
    for (int i = 0; i < 3; ++i) {
      // The wings change five times a second, and adding i puts neighbouring birds in opposite
      // positions.
      const Sprite* flyer = Find(Trunc(5 * t + i) % 2 != 0 ? "flyerA" : "flyerB");
      if (flyer == nullptr) continue;
      const double x = std::fmod(0.035 * t + 0.37 * i, 1.0) * (m.width + 200) - 100;
      const double y = m.groundY * (0.18 + 0.07 * i) + 3 * p * std::sin(1.5 * t + i);
      const QPointF at = Snap(x, y, p);
      DrawAt(painter, *flyer, at.x(), at.y(), p, 0.75);
    }
  }

  // The walker hops to the right and back, facing where it goes.
  if (const Sprite* walker = Find("walker")) {
    const double w = walker->width * p;
    const double h = walker->height * p;
    const double phase = std::fmod(0.08 * t, 2.0);
    // Folds the phase into a path there and back: 0 to 1 goes right, 1 to 2 returns, so phase 1.5
    // is halfway home. A full round takes 2 / 0.08 = 25 s.
    const double u = phase < 1 ? phase : 2 - phase;
    const double hop = 3 * p * std::abs(std::sin(6 * t));
    const QPointF at = Snap(m.anchorX + 22 * p + 70 * p * u, baseY - h - hop + p, p);
    painter.save();
    if (phase < 1) {
      // Mirrors the sprite about its own centre line, so that turning round does not move it
      // sideways.
      const double mid = at.x() + w / 2;
      painter.translate(mid, 0);
      painter.scale(-1, 1);
      painter.translate(-mid, 0);
    }
    DrawAt(painter, *walker, at.x(), at.y(), p, 1.0);
    painter.restore();
  }

  if (!night) {
    // Butterflies.
    for (int i = 0; i < 3; ++i) {
      const Sprite* flutter = Find(Trunc(6 * t + i) % 2 != 0 ? "flutterA" : "flutterB");
      if (flutter == nullptr) continue;
      const double x = m.anchorX + 50 * p * (i - 1) + 30 * p * std::sin(0.4 * t + 2 * i);
      const double y = baseY - p * (6 * i + 16) + 6 * p * std::sin(1.3 * t + i);
      const QPointF at = Snap(x, y, p);
      DrawAt(painter, *flutter, at.x(), at.y(), p, 1.0);
    }
  } else {
    // Drifting night lights: a bright pixel in a faint halo.
    for (int i = 0; i < 9; ++i) {
      const double x = SceneHash(11 * i + 2) * m.width + 12 * p * std::sin(0.6 * t + i);
      const double y = baseY - p * (6 + 34 * SceneHash(5 * i + 1)) + 5 * p * std::cos(0.8 * t + 2 * i);
      const QPointF at = Snap(x, y, p);
      painter.save();
      // Read before either setOpacity call, since those replace the painter's value; the halo gets
      // a quarter of the light's own strength.
      const double opacity = painter.opacity() * (0.4 + 0.6 * std::max(0.0, std::sin(2 * t + i)));
      painter.setOpacity(opacity * 0.25);
      painter.fillRect(QRectF(at.x() - p, at.y() - p, 3 * p, 3 * p), c.nightLight);
      painter.setOpacity(opacity);
      painter.fillRect(QRectF(at.x(), at.y(), p, p), c.nightLight);
      painter.restore();
    }
  }

  DrawFigure(painter, m);
}

void StatusScene::DrawFigure(QPainter& painter, const SceneMetrics& m) const {
  const FigureMotion motion = FigureMotionAt(kind_, frameTime_);
  const Sprite* figure = Sheet().FindSprite(motion.sprite);
  if (figure == nullptr) return;
  const double p = m.pixel;
  const double t = frameTime_;
  const double w = figure->width * p;
  const double h = figure->height * p;
  // The feet stand three scene pixels below the ground line, and the lift is rounded so that the
  // jump moves in whole pixels.
  const QPointF at = Snap(m.anchorX - w / 2, m.groundY - h + 3 * p - SceneRound(motion.lift) * p, p);
  const double y = at.y();
  {
    // Squashed about its bottom centre.
    painter.save();
    painter.translate(m.anchorX, y + h);
    // Widens by as much as it flattens: a squash of 0.92 draws the figure 1.08 times as wide, with
    // its feet staying where they are.
    painter.scale(2 - motion.squash, motion.squash);
    painter.translate(-m.anchorX, -(y + h));
    DrawAt(painter, *figure, at.x(), y, p, 1.0);
    painter.restore();
  }
  if (kind_ != static_cast<int>(StatusKind::Running)) return;

  // Waves rising from the figure's head.
  const QColor wave = ScenePalette::Instance().wave;
  for (int i = 0; i < 3; ++i) {
    // Three waves, a third of a cycle apart. Wave i grows from 3i + 3 to 3i + 5 pixels in radius
    // while fading out, so its restart at f = 0 follows an invisible end.
    const double f = std::fmod(0.9 * t + i / 3.0, 1.0);
    const double r = p * (3 * i + 3 + 2 * f);
    painter.save();
    painter.setOpacity(painter.opacity() * (1 - f));
    // The angle is measured from straight up, so this draws an arc above the head, about 43
    // degrees to either side.
    for (double a = -0.75; a <= 0.75; a += 0.09) {
      const QPointF at2 = Snap(m.anchorX + r * std::sin(a), y + p - r * std::cos(a), p);
      painter.fillRect(QRectF(at2.x(), at2.y(), p, p), wave);
    }
    painter.restore();
  }

  // Sparkles circling it.
  if (const Sprite* sparkle = Find("sparkle")) {
    for (int i = 0; i < 3; ++i) {
      // The three keep 120 degrees apart on an ellipse that reaches one figure width to each side
      // and half its height up and down.
      const double angle = 1.4 * t + 2 * kPi * i / 3;
      const QPointF at2 = Snap(m.anchorX + w * std::cos(angle), y + 0.4 * h + 0.5 * h * std::sin(angle), p);
      DrawAt(painter, *sparkle, at2.x(), at2.y(), p, 0.6 + 0.4 * std::sin(3 * t + i));
    }
  }
}

void StatusScene::mousePressEvent(QMouseEvent* event) {
  // The area is empty until a frame with a sun or moon has been drawn, and no press can hit it
  // before then.
  if (!toggleArea_.isEmpty() && toggleArea_.contains(event->position())) {
    event->accept();
    // Passes on whether the theme is dark now, not the one wanted; the switch itself is left to
    // the receiver.
    Q_EMIT themeToggleRequested(Theme::Instance().dark());
    return;
  }
  event->ignore();
}

}  // namespace quorvel::app
