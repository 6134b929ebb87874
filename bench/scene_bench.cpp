// The status scene at a phone's resolution (1080 x 2400 device pixels at 2.625), offscreen and running: the time
// of a frame drawn over the cached landscape, against a frame that has to rebuild the landscape first.
#include <fmt/core.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <vector>

#include "median.h"
#include "server_status_view.h"
#include "status_scene.h"

namespace {

constexpr double kScaling = 2.625;
constexpr int kDeviceWidth = 1080;
constexpr int kDeviceHeight = 2400;
constexpr int kFrames = 60;
constexpr qint64 kBudgetMs = 20'000;  // for both series together

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  using quorvel::app::StatusScene;

  const double width = kDeviceWidth / kScaling;
  const double height = kDeviceHeight / kScaling;
  StatusScene scene;
  scene.setSize(QSizeF(width, height));
  scene.setKind(static_cast<int>(quorvel::app::StatusKind::Running));
  // The phone layout of the root view: a band of landscape on top, the page on the earth below it.
  const double sceneHeight = std::max(172.0, std::round(height * 0.25));
  scene.setGroundRatio(sceneHeight / height);
  scene.setAnchorRatio(0.5);

  QImage image(kDeviceWidth, kDeviceHeight, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kScaling);

  double frameTime = 0;
  const auto frame = [&](bool rebuild) {
    if (rebuild) scene.DropBackground();
    scene.SetFrameTime(frameTime);
    frameTime += 1.0 / 20;
    QElapsedTimer timer;
    timer.start();
    {
      QPainter painter(&image);
      scene.RenderFrame(painter, kScaling);
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
  };

  frame(false);  // the first build, and warm caches
  QElapsedTimer budget;
  budget.start();
  std::vector<double> cached;
  std::vector<double> rebuilt;
  // The cached series first, as the application runs: one landscape, drawn under the moving layers frame after
  // frame. Then the same number of frames that each start from a dropped landscape.
  for (int i = 0; i < kFrames && budget.elapsed() < kBudgetMs / 2; ++i) cached.push_back(frame(false));
  for (int i = 0; i < kFrames && budget.elapsed() < kBudgetMs; ++i) rebuilt.push_back(frame(true));
  const int builds = scene.BackgroundBuilds();

  const double cachedMs = quorvel::bench::Median(cached);
  const double rebuiltMs = quorvel::bench::Median(rebuilt);
  fmt::print("status scene, {}x{} device pixels at {}, running\n", kDeviceWidth, kDeviceHeight, kScaling);
  fmt::print("{:<28}{:>8}{:>12}\n", "frame", "count", "median ms");
  fmt::print("{:<28}{:>8}{:>12.2f}\n", "cached background", cached.size(), cachedMs);
  fmt::print("{:<28}{:>8}{:>12.2f}\n", "rebuilt background", rebuilt.size(), rebuiltMs);
  fmt::print("background builds: {}\n", builds);
  fmt::print("scene_frame_ms: {:.2f}\n", cachedMs);
  fmt::print("scene_cached_vs_rebuild: {:.3f}\n", cachedMs / rebuiltMs);
  return 0;
}
