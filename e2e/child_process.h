#pragma once
// A program of the build run as a user runs it: its standard output read line by line with a deadline, its
// standard error kept in a file, standard input from a file (empty by default) or a pipe the test feeds, or any of
// the three left closed as `<&-`, `>&-` and `2>&-` leave them. Killed and reaped when the object goes, if still
// running.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace quorvel::e2e {

using Clock = std::chrono::steady_clock;

// As the standard input of a ChildProcess: a pipe that the test writes to with Feed.
inline const std::filesystem::path kInputPipe{};

class ChildProcess {
 public:
  // An empty `standardInput` is a pipe that Feed writes to. `closed` names the standard descriptors (0, 1, 2) the
  // program starts without; a closed standard output reads as an ended one.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& standardError, const std::filesystem::path& standardInput = "/dev/null",
               const std::vector<int>& closed = {}) {
    const auto isClosed = [&closed](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    int in[2] = {-1, -1};
    if (standardInput.empty() && ::pipe2(in, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (isClosed(STDIN_FILENO)) {
      posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else if (standardInput.empty()) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, standardInput.c_str(), O_RDONLY, 0);
    }
    if (isClosed(STDOUT_FILENO)) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    if (isClosed(STDERR_FILENO)) {
      posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int failure = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (in[0] >= 0) ::close(in[0]);
    if (failure != 0) {
      ::close(out[0]);
      if (in[1] >= 0) ::close(in[1]);
      throw std::system_error(failure, std::generic_category(), "cannot start " + program.string());
    }
    output_ = out[0];
    input_ = in[1];
    if (input_ >= 0) ::fcntl(input_, F_SETFL, O_NONBLOCK);
    if (isClosed(STDOUT_FILENO)) CloseOutput();
  }
  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Stops reading its standard output for good, as `| head -1` does after its line.
  void CloseOutput() {
    ::close(output_);
    output_ = -1;
    ended_ = true;
  }
  void Signal(int signal) const {
    if (!status_) ::kill(pid_, signal);
  }

  // Writes `bytes` to the program's standard input pipe by the deadline; false when not all of them went in. A
  // program that has gone makes this false, never a SIGPIPE that ends the test.
  bool Feed(std::string_view bytes, Clock::time_point deadline) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    while (!bytes.empty()) {
      const ssize_t written = ::write(input_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || (written < 0 && errno != EAGAIN && errno != EINTR)) break;
      pollfd ready{input_, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return bytes.empty();
  }

  // The next line of standard output, without its line feed; none at the end of the output or at the deadline.
  std::optional<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
      char block[4096];
      const ssize_t count = ::read(output_, block, sizeof block);
      if (count > 0)
        buffer_.append(block, static_cast<std::size_t>(count));
      else if (count == 0 || errno != EINTR)
        ended_ = true;
    }
  }

  // The bytes of standard output that the program has written and nobody has read yet.
  std::size_t UnreadOutputBytes() const {
    int count = 0;
    if (output_ < 0 || ::ioctl(output_, FIONREAD, &count) != 0) return 0;
    return static_cast<std::size_t>(count);
  }

  // The wait status once the program has ended within `timeout`; none if it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_)
        status_ = status;
      else if (Clock::now() >= deadline)
        break;
      else
        ::usleep(20'000);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;  // the test's end of a standard input pipe
  std::string buffer_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace quorvel::e2e
