// startup_bench: the desktop application's start to its first frame, against a minimal Qt Quick program.
//
// Both programs run as child processes from this program's bin directory, on Qt's offscreen platform with the
// software renderer, and print "first frame" when their window's first frame is out, then end: quorvel does so
// under QUORVEL_EXIT_AFTER_FIRST_FRAME=1, startup_bench_minimal always. The clock runs from just before the
// spawn to the marker on the child's standard output. quorvel runs on one data directory whose runtime was
// unpacked by an untimed first run, and each program runs once untimed first, so both start from a warm file
// cache. The rounds alternate the two; the last line is the median of quorvel over the median of the minimal
// program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_programs.h"
#include "median.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::string_view kMarker = "first frame\n";
constexpr auto kFrameTimeout = std::chrono::seconds(30);
constexpr auto kExitTimeout = std::chrono::seconds(30);

struct Program {
  std::string name;
  std::vector<std::string> arguments;  // the first is the executable
};

// The children's own settings, over this program's environment.
std::vector<std::string> ChildEnvironment() {
  return quorvel::bench::ChildEnvironment({
      "QT_QPA_PLATFORM=offscreen",
      "QT_QUICK_BACKEND=software",
      "QUORVEL_EXIT_AFTER_FIRST_FRAME=1",
      // The update check at start asks a closed loopback port, so that nothing leaves this machine.
      "QUORVEL_UPDATE_URL=http://127.0.0.1:9/",
  });
}

// Seconds from the spawn to the first-frame marker; the child is then awaited (not timed).
double TimeToFirstFrame(const Program& program, const fs::path& errorLog) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> arguments = program.arguments;
  std::vector<char*> argv;
  for (auto& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::close(pipeFds[1]);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  }

  std::string output;
  bool seen = false;
  Clock::time_point frame;
  while (!seen && Clock::now() - start < kFrameTimeout) {
    pollfd readable{pipeFds[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char block[512];
    const auto count = ::read(pipeFds[0], block, sizeof block);
    if (count <= 0) break;
    output.append(block, static_cast<std::size_t>(count));
    if (output.find(kMarker) != std::string::npos) {
      frame = Clock::now();
      seen = true;
    }
  }
  ::close(pipeFds[0]);

  // The child ends by itself after the marker; one that does not is killed.
  int status = 0;
  const auto waitStart = Clock::now();
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!seen || Clock::now() - waitStart > kExitTimeout) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (!seen) {
    throw std::runtime_error(fmt::format("{} showed no first frame within {} s; its standard error:\n{}", program.name,
                                         kFrameTimeout.count(), quorvel::bench::Tail(errorLog)));
  }
  return std::chrono::duration<double>(frame - start).count();
}

using quorvel::bench::Median;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fmt::print(
        "usage: {}\nTimes quorvel and startup_bench_minimal (from this program's directory) from start to\n"
        "their first frame, {} rounds alternating, and prints startup_vs_minimal_qt last.\n",
        argv[0], kRounds);
    return std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  char pattern[] = "/tmp/quorvel-startup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);
  const Program quorvel{"quorvel", {(bin / "quorvel").string(), "--data-dir", (root / "data").string()}};
  const Program minimal{"startup_bench_minimal", {(bin / "startup_bench_minimal").string()}};

  std::vector<double> quorvelTimes;
  std::vector<double> minimalTimes;
  int status = 0;
  try {
    // Untimed: quorvel unpacks its runtime into the data directory (its exit waits for that), and both programs'
    // files come into the cache.
    const double first = TimeToFirstFrame(quorvel, root / "quorvel.err");
    TimeToFirstFrame(minimal, root / "minimal.err");
    if (!fs::exists(root / "data" / "runtime")) {
      fmt::print("note: no runtime directory in the data directory after the first run\n");
    }
    fmt::print("untimed first run of quorvel (unpacks the runtime): {:.0f} ms\n", first * 1000);
    for (int round = 1; round <= kRounds; ++round) {
      quorvelTimes.push_back(TimeToFirstFrame(quorvel, root / "quorvel.err"));
      minimalTimes.push_back(TimeToFirstFrame(minimal, root / "minimal.err"));
      fmt::print("round {}: quorvel {:.0f} ms, minimal Qt Quick {:.0f} ms\n", round, quorvelTimes.back() * 1000,
                 minimalTimes.back() * 1000);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "startup_bench: {}\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (status != 0) return status;
  fmt::print("median to first frame: quorvel {:.0f} ms, minimal Qt Quick {:.0f} ms\n", Median(quorvelTimes) * 1000,
             Median(minimalTimes) * 1000);
  fmt::print("startup_vs_minimal_qt: {:.2f}\n", Median(quorvelTimes) / Median(minimalTimes));
  return 0;
}
