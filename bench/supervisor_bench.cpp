// supervisor_bench: how fast server output flows through SystemServerProcess and ServerSupervisor.
//
// The demo server prints 1,000,000 plain lines as fast as it can (--test-flood). Each round runs it twice: once
// read by a plain loop (read() into a 4096-byte block, count line feeds), once through the supervisor with one
// OutputReceived subscriber. Both clocks run from the start of the child to its millionth line. The last line
// is the median supervisor rate over the median plain rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "quorvel/core/session/launch_spec_builder.h"
#include "quorvel/core/session/server_supervisor.h"
#include "quorvel/core/session/system_process_launcher.h"

// Times the same flood of lines with a bare read() loop and through the supervisor, then prints
// the ratio of the medians. main builds a fresh start spec for each run and collects one rate from
// each reader per round. Both start the clock just before the child starts and stop it at line
// kLines, leaving the child's shutdown out of the measured time. Failures travel as exceptions to
// main, which reports them and removes the temporary directory.
extern char** environ;

namespace {

using namespace quorvel::core;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 1'000'000;
constexpr int kRounds = 5;

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket is closed before the return because the demo server has to bind the port itself.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

ProcessStartSpec FloodSpec(const std::filesystem::path& root) {
  RuntimeManifest manifest;
  manifest.runtimeDirectory = ".";
  manifest.appFile = "quorvel-demo-server";
  manifest.executable = "quorvel-demo-server";
  const RuntimeLayout layout(std::filesystem::read_symlink("/proc/self/exe").parent_path(), manifest);
  LaunchRequest request;
  request.entry.profile.name = "bench";
  request.entry.dataFilePath = (root / "bench.data").string();
  request.port = FreeLoopbackPort();
  auto spec = LaunchSpecBuilder::Build(layout, AppPaths(root), request, std::nullopt);
  spec.arguments.push_back("--test-flood");
  spec.arguments.push_back(std::to_string(kLines));
  return spec;
}

// Lines per second of a plain read loop over the child's standard output.
double PlainRate(const ProcessStartSpec& spec) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new group whose id is its pid, so the killpg below
  // reaches it without hitting this process. The value counts only with the flag set next.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> texts{spec.fileName};
  texts.insert(texts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken once texts is complete: a later insertion could move the strings and leave
  // argv dangling.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, spec.fileName.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the demo server");
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now; otherwise read() would never return 0 after a child
  // that ended early.
  long lines = 0;
  char block[4096];
  while (lines < kLines) {
    const auto count = ::read(pipeFds[0], block, sizeof block);
    if (count <= 0) break;
    lines += std::count(block, block + count, '\n');
  }
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::killpg(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipeFds[0]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Checked after the child is reaped and the pipe closed, so a short run still cleans up before
  // it throws.
  if (lines < kLines) throw std::runtime_error("the plain loop saw too few lines");
  return kLines / elapsed;
}

// Lines per second through SystemServerProcess and ServerSupervisor with one OutputReceived subscriber.
double SupervisorRate(const ProcessStartSpec& spec) {
  SystemProcessLauncher launcher;
  asio::io_context io;
  // Without the guard run() could return at once, since nothing is queued when the thread starts.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  double rate = 0;
  {
    ServerSupervisor supervisor(launcher, asio::make_strand(io));
    std::atomic<long> lines{0};
    std::promise<Clock::time_point> last;
    auto subscription = supervisor.OutputReceived().Subscribe([&](const std::string&) {
      if (lines.fetch_add(1, std::memory_order_relaxed) + 1 == kLines) last.set_value(Clock::now());
    });
    auto lastLine = last.get_future();
    const auto start = Clock::now();
    auto run = supervisor.Launch(spec);
    // Turns a stalled run into an error: anything slower than about 3,333 lines/s (1,000,000 in
    // 300 s) fails.
    if (lastLine.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      throw std::runtime_error("the supervisor saw too few lines");
    }
    // The end time was taken inside the callback, so the delay in waking this thread is not
    // counted.
    rate = kLines / std::chrono::duration<double>(lastLine.get() - start).count();
    supervisor.BeginStop(std::chrono::seconds(10)).wait();
  }
  // The supervisor waits for its strand as it goes, so the loop runs until then.
  work.reset();
  // stop() drops handlers still queued, so it must come after the block above has destroyed the
  // supervisor.
  io.stop();
  runner.join();
  return rate;
}

using quorvel::bench::Median;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fmt::print(
        "usage: {}\nRuns the demo server's {}-line flood {} times through a plain read loop and through\n"
        "the supervisor, prints both rates, the peak RSS, and supervisor_line_ratio last.\n",
        argv[0], kLines, kRounds);
    return std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  char pattern[] = "/tmp/quorvel-supervisor-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root(pattern);
  std::vector<double> plain;
  std::vector<double> supervised;
  try {
    for (int round = 1; round <= kRounds; ++round) {
      // Alternating the two readers within a round spreads a change in machine load over both.
      plain.push_back(PlainRate(FloodSpec(root)));
      supervised.push_back(SupervisorRate(FloodSpec(root)));
      fmt::print("round {}: plain read loop {:.0f} lines/s, supervisor {:.0f} lines/s\n", round, plain.back(),
                 supervised.back());
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "supervisor_bench: {}\n", error.what());
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::remove_all(root);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("median: plain read loop {:.0f} lines/s, supervisor {:.0f} lines/s\n", Median(plain), Median(supervised));
  fmt::print("peak RSS of this process: {} KiB\n", usage.ru_maxrss);
  // For example, medians of 2,000,000 plain and 1,500,000 supervised lines/s print 0.75.
  fmt::print("supervisor_line_ratio: {:.2f}\n", Median(supervised) / Median(plain));
  return 0;
}
