#pragma once
// The animated pixel landscape behind the root view: a sky, two ridges of hills, a settlement, clouds, a floating
// island and small creatures above the ground line, a cross-section of earth below it, and a figure on the ground
// line that moves by the server's status. The sky and colours follow the theme; a press on the sun or moon asks
// the shell to switch between light and dark.
//
// The static landscape is drawn once per background key (size, render scaling, night, ratios) into a bitmap of
// device pixels; each repaint draws that bitmap and the moving layers. While the item is in a window it repaints
// on every third frame of the display, and never while hidden.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <array>
#include <cmath>
#include <optional>

class QPainter;

namespace quorvel::app {

struct Sprite;
class SpriteSheet;

// A fixed pseudo-random value in [0, 1) for each n: every scattered placement is a function of its index, so the
// landscape is the same on every repaint.
double SceneHash(int n);
// Each channel a + (b - a) x t, truncated; opaque.
QColor MixColour(double t, QColor a, QColor b);
// The colour darkened by f for the night, with blue kept a little stronger (at most 255); opaque.
QColor NightShade(double f, QColor c);

// Half-to-even rounding, as every snapped position of the scene uses.
inline double SceneRound(double v) { return std::nearbyint(v); }

// The scene's measures in device-independent units, computed at each render.
struct SceneMetrics {
  double width = 0;
  double height = 0;
  double pixel = 0;  // one scene pixel, a whole number of device pixels
  double groundY = 0;
  double anchorX = 0;  // where the central figure stands
  friend bool operator==(const SceneMetrics&, const SceneMetrics&) = default;
};

SceneMetrics ComputeSceneMetrics(double width, double height, double scaling, double groundRatio, double anchorRatio);

// The scene's fixed colours.
struct ScenePalette {
  QColor skyTopDay, skyBottomDay;
  QColor skyTopNight, skyBottomNight;
  QColor farRidgeDay, farCrestDay, farCapDay;
  QColor farRidgeNight, farCrestNight, farCapNight;
  QColor nearRidgeDay, nearCrestDay;
  QColor nearRidgeNight, nearCrestNight;
  QColor stratum1, stratum2, stratum3, stratum4;
  QColor cross1, cross2, cross3, cross4;
  QColor glow;
  QColor nightLight;
  QColor wave;  // the same as glow

  static const ScenePalette& Instance();
};

// The floating island's two grassy top rows.
struct IslandColours {
  QColor islandRow0Day, islandRow0Night;
  QColor islandRow1Day, islandRow1Night;

  static const IslandColours& Instance();
};

// Two named colours of the toolkit: the mixed earth brush lies 18 % of the way towards SpeckMix, and one pixel of
// each cross is CrossHighlight.
inline constexpr Qt::GlobalColor SpeckMix = Qt::white;
inline constexpr Qt::GlobalColor CrossHighlight = Qt::white;

struct CloudRow {
  double start;   // fraction of the span at t = 0
  double height;  // fraction of the sky
  double speed;   // spans per second
  const char* sprite;
};
inline constexpr std::array<CloudRow, 5> CloudTable = {{
    {0.02, 0.12, 0.006, "cloudA"},
    {0.47, 0.07, 0.005, "cloudA"},
    {0.71, 0.22, 0.008, "cloudA"},
    {0.25, 0.30, 0.012, "cloudB"},
    {0.86, 0.40, 0.015, "cloudB"},
}};

struct PlantRow {
  double fraction;
  const char* sprite;
};
inline constexpr std::array<PlantRow, 8> PlantTable = {{
    {0.47, "propA"},
    {0.55, "propB"},
    {0.61, "propC"},
    {0.69, "propD"},
    {0.78, "propB"},
    {0.86, "propA"},
    {0.93, "propC"},
    {0.98, "propD"},
}};

// Where the tufts of grass stand, as fractions of the width.
inline constexpr std::array<double, 12> TuftFractions = {0.03, 0.11, 0.17, 0.26, 0.34, 0.41,
                                                         0.52, 0.58, 0.66, 0.74, 0.83, 0.95};

// The central figure at time t: how many scene pixels it is lifted, how much it is squashed (1 = not at all), and
// which sprite it shows.
struct FigureMotion {
  double lift = 0;
  double squash = 1;
  QString sprite;
};
FigureMotion FigureMotionAt(int kind, double t);

// The floating island's top-left corner at time t, or none when its top row would lie less than 30 scene pixels
// below the top edge (it is then not drawn).
std::optional<QPointF> IslandOrigin(const SceneMetrics& metrics, double t);

class StatusScene : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A StatusKind value: 0 idle, 1 busy, 2 running.
  Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(double groundRatio READ groundRatio WRITE setGroundRatio NOTIFY groundRatioChanged)
  Q_PROPERTY(double anchorRatio READ anchorRatio WRITE setAnchorRatio NOTIFY anchorRatioChanged)

 public:
  explicit StatusScene(QQuickItem* parent = nullptr);
  ~StatusScene() override;

  int kind() const { return kind_; }
  void setKind(int value);
  double groundRatio() const { return groundRatio_; }
  void setGroundRatio(double value);
  double anchorRatio() const { return anchorRatio_; }
  void setAnchorRatio(double value);

  void paint(QPainter* painter) override;

  // Draws one frame as paint() does, for an explicit render scaling, onto a painter in item units.
  void RenderFrame(QPainter& painter, double scaling);
  // The time of the moving layers, in seconds (set by each animation frame while attached).
  void SetFrameTime(double seconds) { frameTime_ = seconds; }
  double FrameTime() const { return frameTime_; }
  int FrameCount() const { return frameCount_; }
  bool Animating() const { return timer_.isActive(); }
  // How many times the static landscape has been drawn.
  int BackgroundBuilds() const { return backgroundBuilds_; }
  void DropBackground();
  // Where a press asks for the other theme: the sun or moon as last drawn, grown a little; empty until then.
  QRectF ToggleArea() const { return toggleArea_; }
  // The sheet the scene draws from; nullptr for the application's own.
  void UseSpriteSheet(const SpriteSheet* sheet);

 Q_SIGNALS:
  void kindChanged();
  void groundRatioChanged();
  void anchorRatioChanged();
  // `night` is true when the dark variant was in effect at the press.
  void themeToggleRequested(bool night);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct BackgroundKey {
    double width = 0;
    double height = 0;
    double scaling = 0;
    bool night = false;
    double groundRatio = 0;
    double anchorRatio = 0;
    friend bool operator==(const BackgroundKey&, const BackgroundKey&) = default;
  };

  const SpriteSheet& Sheet() const;
  const Sprite* Find(const char* key) const;
  double RenderScaling() const;

  void Attach(QQuickWindow* window);
  void Detach();
  void UpdateTimer();
  void Tick();

  const QImage& Background(const SceneMetrics& m, double scaling, bool night);
  void DrawBackground(QPainter& painter, const SceneMetrics& m, bool night) const;
  void DrawGround(QPainter& painter, const SceneMetrics& m, bool night) const;
  void DrawProps(QPainter& painter, const SceneMetrics& m, bool night) const;
  void DrawMovingLayers(QPainter& painter, const SceneMetrics& m, bool night);
  void DrawFigure(QPainter& painter, const SceneMetrics& m) const;
  // Draws `sprite` with its top-left corner at (x, y), without tint.
  void DrawAt(QPainter& painter, const Sprite& sprite, double x, double y, double scale, double opacity) const;

  int kind_ = 0;
  double groundRatio_ = 0.82;
  double anchorRatio_ = 0.3;

  const SpriteSheet* sheet_ = nullptr;

  bool attached_ = false;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection visibleConnection_;
  QMetaObject::Connection screenConnection_;
  QTimer timer_;
  QElapsedTimer clock_;
  double frameTime_ = 0;
  int frameCount_ = 0;

  QImage background_;
  std::optional<BackgroundKey> backgroundKey_;
  int backgroundBuilds_ = 0;
  QRectF toggleArea_;
};

}  // namespace quorvel::app
