// idle_cpu_bench: the desktop application's CPU while it sits idle with its status scene animating, against a
// minimal Qt Quick window with one running animation.
//
// Both programs run one after the other as child processes from this program's bin directory, in windows of
// 1120x700 on an X server of their own (Xvfb, started here unless --display names one), on Qt's xcb platform with
// the Qt Quick backend the environment chooses (--backend sets one). quorvel first runs once unmeasured with
// QUORVEL_EXIT_AFTER_FIRST_FRAME=1, which unpacks its runtime into the data directory, so that the measured run
// does no unpacking. Each measured program is given a warm-up, then its user and system time is read from
// /proc/<pid>/stat at the start and the end of the measured span; it is then stopped with SIGTERM. The last line is
// quorvel's CPU share over the minimal program's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_programs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1120;
constexpr int kHeight = 700;
constexpr auto kDisplayTimeout = 20s;
constexpr auto kUnpackTimeout = 120s;
constexpr auto kStopTimeout = 30s;

struct Options {
  double seconds = 20;
  double warmUpSeconds = 3;
  std::string display;  // empty: start an Xvfb of our own
  std::string backend;  // empty: what the environment says
};

// Set by SIGINT, SIGTERM and SIGHUP: every wait ends early, and the children and files go as on any failure.
volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void ThrowIfStopped() {
  if (stopRequested) throw std::runtime_error("stopped by a signal");
}

// Sleeps `span` in short steps, so that a stop request is seen soon.
void Sleep(Clock::duration span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    ThrowIfStopped();
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
  }
}

using quorvel::bench::ChildEnvironment;
using quorvel::bench::Tail;

// A child process with its standard output and error in one file. Killed and reaped when the object goes, if it
// still runs.
class Child {
 public:
  Child(std::string name, std::vector<std::string> arguments, const std::vector<std::string>& environment,
        const fs::path& log)
      : name_(std::move(name)), log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(failed)));
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Name() const { return name_; }
  const fs::path& Log() const { return log_; }

  bool Running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  // Waits up to `timeout` for the child to end by itself; its wait status, or none while it still runs.
  std::optional<int> WaitForExit(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running() && Clock::now() < deadline) Sleep(20ms);
    return status_;
  }

  // Sends SIGTERM and waits for the end; one that does not end in time is killed. The wait status.
  int Stop() {
    if (Running()) ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

  std::string Failure(std::string_view what) const {
    return fmt::format("{} {}; its output:\n{}", name_, what, Tail(log_));
  }

 private:
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "an unknown end";
}

// An X server of our own on a free display, ended with the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& log) {
    // The write end goes to Xvfb, which writes its display number there once it takes connections.
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    try {
      server_.emplace("Xvfb",
                      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0",
                                               "1280x800x24", "-nolisten", "tcp"},
                      ChildEnvironment({}, {}), log);
    } catch (...) {
      ::close(ends[0]);
      ::close(ends[1]);
      throw;
    }
    ::close(ends[1]);
    std::string number;
    const auto deadline = Clock::now() + kDisplayTimeout;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline && !stopRequested) {
      pollfd readable{ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char block[64];
      const auto count = ::read(ends[0], block, sizeof block);
      if (count <= 0) break;
      number.append(block, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    ThrowIfStopped();
    if (number.find('\n') == std::string::npos) throw std::runtime_error(server_->Failure("gave no display number"));
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    if (server_) server_->Stop();
  }

  const std::string& Name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

// The process's user plus system time so far, in clock ticks, from /proc/<pid>/stat.
long long CpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold spaces; the fields after it are: state (3), ..., utime (14), stime (15).
  const auto close = line.rfind(')');
  if (close == std::string::npos) throw std::runtime_error(fmt::format("cannot read /proc/{}/stat", pid));
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> values;
  for (std::string value; fields >> value && values.size() < 13;) values.push_back(value);
  if (values.size() < 13) throw std::runtime_error(fmt::format("/proc/{}/stat is short", pid));
  return std::stoll(values[11]) + std::stoll(values[12]);
}

// The child's CPU share in percent of one core over `options.seconds`, after the warm-up; the child is then
// stopped and must end on its own with code 0.
double MeasureCpu(Child& child, const Options& options) {
  Sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmUpSeconds)));
  if (!child.Running()) throw std::runtime_error(child.Failure("ended during the warm-up"));
  const long long startTicks = CpuTicks(child.Pid());
  const auto start = Clock::now();
  Sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
  const long long endTicks = CpuTicks(child.Pid());
  const auto end = Clock::now();
  if (!child.Running()) throw std::runtime_error(child.Failure("ended while it was measured"));
  const int status = child.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(child.Failure("did not stop cleanly on SIGTERM (" + DescribeStatus(status) + ")"));
  }
  const double cpuSeconds = static_cast<double>(endTicks - startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return 100.0 * cpuSeconds / std::chrono::duration<double>(end - start).count();
}

std::optional<double> ParseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 3600) return std::nullopt;
  return value;
}

void PrintUsage(const char* program) {
  fmt::print(
      "usage: {} [--seconds N] [--warm-up N] [--display :N] [--backend NAME]\n"
      "Measures the CPU of quorvel (its window of {}x{} idle, the status scene animating) and of\n"
      "startup_bench_minimal --animate (one Qt Quick window with one running animation), both from this\n"
      "program's directory, one after the other, and prints idle_cpu_vs_minimal_qt (their ratio) last.\n"
      "  --seconds N     how long each program is measured (default 20)\n"
      "  --warm-up N     how long each program runs before it is measured (default 3)\n"
      "  --display :N    use this X server instead of starting an Xvfb of our own\n"
      "  --backend NAME  QT_QUICK_BACKEND for both programs (default: as in this environment)\n",
      program, kWidth, kHeight);
}

// The options, or none after a usage message (the exit code is then in `exitCode`).
std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      PrintUsage(argv[0]);
      exitCode = 0;
      return std::nullopt;
    }
    std::optional<double> seconds;
    if ((argument == "--seconds" || argument == "--warm-up") && hasValue && (seconds = ParseSeconds(argv[i + 1]))) {
      (argument == "--seconds" ? options.seconds : options.warmUpSeconds) = *seconds;
      ++i;
    } else if (argument == "--display" && hasValue) {
      options.display = argv[++i];
    } else if (argument == "--backend" && hasValue) {
      options.backend = argv[++i];
    } else {
      fmt::print(stderr, "idle_cpu_bench: bad argument {} (see --help)\n", argument);
      exitCode = 2;
      return std::nullopt;
    }
  }
  if (options.seconds <= 0) {
    fmt::print(stderr, "idle_cpu_bench: --seconds must be more than 0\n");
    exitCode = 2;
    return std::nullopt;
  }
  return options;
}

struct Figures {
  double quorvel = 0;
  double minimal = 0;
};

Figures Run(const Options& options, const fs::path& root) {
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::optional<VirtualDisplay> ownDisplay;
  std::string display = options.display;
  if (display.empty()) {
    ownDisplay.emplace(root / "xvfb.log");
    display = ownDisplay->Name();
  }
  fmt::print("X display {}{}, Qt Quick backend: {}\n", display, ownDisplay ? " (Xvfb 1280x800x24)" : "",
             !options.backend.empty()                     ? options.backend
             : std::getenv("QT_QUICK_BACKEND") != nullptr ? std::getenv("QT_QUICK_BACKEND")
                                                          : "Qt's default");
  std::fflush(stdout);

  std::vector<std::string> own{
      "DISPLAY=" + display,
      "QT_QPA_PLATFORM=xcb",
      // The update check at start asks a closed loopback port, so that nothing leaves this machine.
      "QUORVEL_UPDATE_URL=http://127.0.0.1:9/",
  };
  if (!options.backend.empty()) own.push_back("QT_QUICK_BACKEND=" + options.backend);
  const std::vector<std::string> dropped{"WAYLAND_DISPLAY", "QUORVEL_EXIT_AFTER_FIRST_FRAME"};
  const std::vector<std::string> quorvelArguments{
      (bin / "quorvel").string(), "--data-dir", (root / "data").string(), "--width",
      std::to_string(kWidth),     "--height",   std::to_string(kHeight)};

  {
    // Unmeasured: the runtime is unpacked (the exit waits for it) and the program's files come into the cache.
    std::vector<std::string> unpackOwn = own;
    unpackOwn.push_back("QUORVEL_EXIT_AFTER_FIRST_FRAME=1");
    Child first("quorvel (unpacking run)", quorvelArguments, ChildEnvironment(unpackOwn, {"WAYLAND_DISPLAY"}),
                root / "quorvel-first.log");
    const auto status = first.WaitForExit(kUnpackTimeout);
    if (!status) throw std::runtime_error(first.Failure("did not end after its first frame"));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error(first.Failure("ended with " + DescribeStatus(*status)));
    }
  }

  Figures figures;
  {
    Child quorvel("quorvel", quorvelArguments, ChildEnvironment(own, dropped), root / "quorvel.log");
    figures.quorvel = MeasureCpu(quorvel, options);
  }
  fmt::print("quorvel: {:.1f} % of one core over {:g} s\n", figures.quorvel, options.seconds);
  std::fflush(stdout);
  {
    Child minimal("startup_bench_minimal --animate", {(bin / "startup_bench_minimal").string(), "--animate"},
                  ChildEnvironment(own, dropped), root / "minimal.log");
    figures.minimal = MeasureCpu(minimal, options);
  }
  fmt::print("minimal Qt Quick window with one animation: {:.1f} % of one core over {:g} s\n", figures.minimal,
             options.seconds);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  const std::optional<Options> options = ParseOptions(argc, argv, exitCode);
  if (!options) return exitCode;

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  char pattern[] = "/tmp/quorvel-idle-cpu-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    fmt::print(stderr, "idle_cpu_bench: cannot make a temporary directory: {}\n", std::strerror(errno));
    return 1;
  }
  const fs::path root(pattern);
  int status = 0;
  Figures figures;
  try {
    figures = Run(*options, root);
  } catch (const std::exception& error) {
    fmt::print(stderr, "idle_cpu_bench: {}\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (status != 0) return status;
  fmt::print("idle_cpu_vs_minimal_qt: {:.2f}\n", figures.quorvel / figures.minimal);
  return 0;
}
