// quorvel --screenshot DIR: the real program walks its screens with made-up data and saves one PNG of each,
// without touching the user's data, and refuses a size it cannot show.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>

#include "child_process.h"
#include "scoped_variable.h"
#include "screenshot_tour.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using core::testing::BinDirectory;
using core::testing::ReadText;
using core::testing::TemporaryDirectory;
using e2e::ChildProcess;
namespace fs = std::filesystem;

struct TourRun {
  std::optional<int> status;
  std::string output;
  std::string errors;
};

TourRun RunTour(const fs::path& work, const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> arguments{"--screenshot", out.string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  TourRun run;
  {
    // Where the user's own data would be: the tour must leave it alone.
    ScopedVariable data("XDG_DATA_HOME", (work / "user-data").c_str());
    ScopedVariable platform("QT_QPA_PLATFORM", "offscreen");
    ChildProcess quorvel(BinDirectory() / "quorvel", arguments, work / "stderr");
    const auto deadline = e2e::Clock::now() + 120s;
    while (const auto line = quorvel.ReadLine(deadline)) run.output += *line + "\n";
    const auto status = quorvel.WaitForExit(30s);
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  }
  run.errors = ReadText(work / "stderr");
  return run;
}

TEST(ScreenshotTourTest, EveryScreenIsSavedAtTheAskedSizeInTheAskedTheme) {
  TemporaryDirectory work;
  struct Case {
    const char* theme;
    bool dark;
  };
  for (const Case& c : {Case{"light", false}, Case{"dark", true}}) {
    SCOPED_TRACE(c.theme);
    const fs::path out = work.Path() / c.theme;
    const TourRun run = RunTour(work.Path(), out, {"--size", "412x915", "--theme", c.theme});
    ASSERT_EQ(run.status, 0) << run.errors;
    for (const std::string& screen : TourScreens()) {
      const fs::path file = out / (screen + ".png");
      EXPECT_NE(run.output.find(file.string()), std::string::npos) << screen;
      const QImage image(QString::fromStdString(file.string()));
      ASSERT_FALSE(image.isNull()) << file;
      EXPECT_EQ(image.size(), QSize(412, 915)) << screen;
    }
    // The top of the sky, above the title: a night sky in the dark theme, a day sky in the light one.
    const QImage home(QString::fromStdString((out / "01-home-empty.png").string()));
    EXPECT_EQ(QColor(home.pixel(2, 2)).lightnessF() < 0.35, c.dark);
    // Running and idle do not look alike: the session panel is there.
    EXPECT_NE(QImage(QString::fromStdString((out / "08-home-running.png").string())),
              QImage(QString::fromStdString((out / "02-home-profiles.png").string())));
  }
  EXPECT_FALSE(fs::exists(work.Path() / "user-data" / "quorvel"));
}

TEST(ScreenshotTourTest, ASizeItCannotShowIsRefusedBeforeAnythingIsSaved) {
  for (const char* size : {"300x600", "412", "wide", "412x915x2"}) {
    SCOPED_TRACE(size);
    TemporaryDirectory work;
    const TourRun run = RunTour(work.Path(), work.Path() / "out", {"--size", size});
    ASSERT_TRUE(run.status);
    EXPECT_NE(*run.status, 0);
    EXPECT_NE(run.errors.find("--size"), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(work.Path() / "out"));
  }
}

}  // namespace
}  // namespace quorvel::desktop
