#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "quorvel/core/session/line_splitter.h"
#include "quorvel/core/session/system_process_launcher.h"

namespace quorvel::core {
namespace {

using Clock = std::chrono::steady_clock;

int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The exit code as a shell reports it: the status of a normal exit, 128 + the signal of a killed process.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole process. The signal is
// blocked on this thread for the write, and one that the write raised is taken off again before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_ && !wasPending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

SystemServerProcess::SystemServerProcess(pid_t pid, int standardInput, int standardOutput, int standardError)
    : pid_(pid), input_(standardInput), output_(standardOutput), error_(standardError) {
  completion_ = exit_.get_future().share();
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Without the eventfd the threads below still work; only a disposal before the end of the output would wait.
  exitWatcher_ = std::jthread([this] { WatchExit(); });
}

SystemServerProcess::~SystemServerProcess() {
  disposing_.store(true);
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  }
  {
    std::lock_guard lock(readersGate_);
    readersDone_.notify_all();
  }
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
  if (exitWatcher_.joinable()) exitWatcher_.join();
  for (int fd : {input_, output_, error_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

EventSubscription SystemServerProcess::SubscribeOutputLines(LineBatchHandler handler) {
  auto subscription = outputLines_.Subscribe([handler = std::move(handler)](const LineBatch& lines) { handler(lines); });
  std::call_once(readersStarted_, [this] {
    std::lock_guard lock(readersGate_);
    outputReader_ = std::jthread([this] { ReadOutput(output_); });
    errorReader_ = std::jthread([this] { ReadOutput(error_); });
  });
  return subscription;
}

// The lines of each read block are raised together, so the subscriber list is looked up once per block rather
// than once per line.
void SystemServerProcess::ReadOutput(int fd) {
  std::vector<std::string> batch;
  std::size_t count = 0;
  LineSplitter splitter([&](std::string& line) {
    if (count == batch.size()) batch.emplace_back();
    batch[count++] = line;  // the slots keep their capacity from block to block
  });
  const auto raise = [&] {
    if (count > 0 && !disposing_.load(std::memory_order_relaxed)) outputLines_.Raise(LineBatch(batch.data(), count));
    count = 0;
  };
  std::array<char, LineSplitter::kReadBlockSize> block;
  try {
    // The pipe does not block: while output flows each block costs one read, and poll waits only when the pipe
    // is empty (or for the wake-up of a disposal).
    for (;;) {
      if (disposing_.load(std::memory_order_relaxed)) break;
      const auto got = ::read(fd, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100) < 0 && errno != EINTR) break;
        continue;
      }
      if (got <= 0) {  // the end of the output; a read error ends this reader only
        splitter.Finish();
        raise();
        break;
      }
      splitter.Feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
      raise();
    }
  } catch (...) {
    // A failing handler ends this reader; the exit code is still published.
  }
  std::lock_guard lock(readersGate_);
  --readersRunning_;
  readersDone_.notify_all();
}

// Waits for the child's exit, reaps it and returns its exit code; -1 when disposed first or not our child.
int SystemServerProcess::WaitForChild() {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
    } else {
      ::usleep(20'000);  // kernels without pidfd: look again shortly
    }
    if (disposing_.load()) break;
    int status = 0;
    std::lock_guard lock(reapGate_);
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (pidfd >= 0) ::close(pidfd);
      return ExitCodeOf(status);
    }
    if (done < 0 && errno != EINTR) {
      reaped_ = true;  // someone else reaped it (SIGCHLD ignored): the pid is no longer ours
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return -1;
}

void SystemServerProcess::WatchExit() {
  const int exitCode = WaitForChild();
  if (disposing_.load()) return;  // disposed while running: Completion is left open
  {
    std::unique_lock lock(readersGate_);
    readersDone_.wait_for(lock, kOutputDrainTimeout, [this] { return readersRunning_ == 0 || disposing_.load(); });
  }
  exit_.set_value(exitCode);
}

void SystemServerProcess::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(writeGate_);
  if (input_ < 0) return;
  SigpipeBlock block;
  const auto deadline = Clock::now() + kWriteTimeout;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto count = ::write(input_, text.data() + done, text.size() - done);
    if (count >= 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      block.Raised();
      return;
    }
    if (errno != EAGAIN) return;
    // A server that does not read its input: wait for room, but never block the caller for long.
    pollfd fds{input_, POLLOUT, 0};
    if (::poll(&fds, 1, PollTimeout(deadline)) <= 0) return;
  }
}

void SystemServerProcess::Kill() {
  {
    // The child itself, while its pid is still ours (it may have left the group).
    std::lock_guard lock(reapGate_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // Everything in its group, also what is left after the child itself has been reaped: the group id stays
  // reserved while any member lives.
  ::killpg(pid_, SIGKILL);
}

}  // namespace quorvel::core
