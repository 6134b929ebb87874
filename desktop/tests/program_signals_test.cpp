// The quorvel program itself, as a child process on the offscreen platform: SIGINT and SIGTERM close its window
// like the window manager would, and without a display it says so instead of failing inside Qt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "scoped_variable.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using core::testing::BinDirectory;
using core::testing::ReadText;
using core::testing::TemporaryDirectory;
using e2e::ChildProcess;

TEST(ProgramSignalsTest, SigintAndSigtermCloseTheWindowAndTheProgramExitsWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TemporaryDirectory dir;
    ScopedVariable platform("QT_QPA_PLATFORM", "offscreen");
    ChildProcess quorvel(BinDirectory() / "quorvel",
                         {"--data-dir", (dir.Path() / "data").string(), "--bundle", QUORVEL_DEMO_BUNDLE},
                         dir.Path() / "stderr");
    // The core has started once its log says so: the window is up by then.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadText(dir.Path() / "data" / "quorvel.log").find("Core started") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadText(dir.Path() / "stderr");
      std::this_thread::sleep_for(50ms);
    }
    quorvel.Signal(signal);
    const auto status = quorvel.WaitForExit(30s);
    ASSERT_TRUE(status) << "quorvel did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "it ended by the signal instead of closing";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadText(dir.Path() / "stderr");
  }
}

TEST(ProgramSignalsTest, WithoutADisplayItSaysSoAndPointsAtTheHeadlessHost) {
  TemporaryDirectory dir;
  ScopedVariable platform("QT_QPA_PLATFORM", nullptr);
  ScopedVariable x11("DISPLAY", nullptr);
  ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
  ChildProcess quorvel(BinDirectory() / "quorvel", {"--data-dir", (dir.Path() / "data").string()},
                       dir.Path() / "stderr");
  const auto status = quorvel.WaitForExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(ReadText(dir.Path() / "stderr").find("quorvel-host"), std::string::npos) << ReadText(dir.Path() / "stderr");
}

}  // namespace
}  // namespace quorvel::desktop
