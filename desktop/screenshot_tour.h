#pragma once
// `quorvel --screenshot DIR`: the window walked through its screens with made-up data, one PNG per screen, with
// no user input and no network. The data directory is a fresh temporary one, so the user's profiles are never
// read or touched, and the session is never started: its states are shown from snapshots made up here.
#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct TourOptions {
  QString directory;  // where the PNGs go (made when missing)
  QSize size;         // the window's size; empty: the window's default
  int theme = 0;      // 1 light, 2 dark, 0 the system's
};

// The screens, in the order they are taken; each file is DIR/<name>.png.
const std::vector<std::string>& TourScreens();

// Runs the tour in the current QGuiApplication; `done` gets the exit status (0 when every PNG was saved) and
// the error text when there was one.
class ScreenshotTour {
 public:
  explicit ScreenshotTour(TourOptions options);
  ~ScreenshotTour();
  ScreenshotTour(const ScreenshotTour&) = delete;
  ScreenshotTour& operator=(const ScreenshotTour&) = delete;

  void Start(std::function<void(int status, const QString& error)> done);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::desktop
