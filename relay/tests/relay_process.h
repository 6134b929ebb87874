#pragma once
// The quorvel-relay executable as a child process on 127.0.0.1, for what only a whole process shows: its limits,
// its signals, its log on a pipe nobody reads, a kill at any moment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session_test_support.h"

extern char** environ;

namespace quorvel::relay::testing {

class RelayProcess {
 public:
  // Starts the relay with its state in `stateDir` and `extra` options; its standard error goes to `stderrFd`
  // (-1: /dev/null). `shellPrefix`, when given, runs the relay through sh with that text first ("ulimit -Sn 64;");
  // `launcher` is a program and its arguments that the relay is started through.
  RelayProcess(const std::filesystem::path& stateDir, const std::vector<std::string>& extra, int stderrFd = -1,
               const std::string& shellPrefix = "", const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {QUORVEL_RELAY_EXE, "--state-dir", stateDir.string()});
    const auto given = [&extra](const char* option) {
      return std::find(extra.begin(), extra.end(), option) != extra.end();
    };
    // On the loopback address unless told.
    if (!given("--listen")) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    if (!given("--public-bind")) args.insert(args.end(), {"--public-bind", "127.0.0.1"});
    // Public ports of its own unless told: relays of tests running at once would otherwise all start at the same
    // port of the default range, and one would bind what another had just found free.
    if (!given("--port-range")) {
      const int base = core::testing::FreeLoopbackPort();  // it and the few after it are very likely free
      args.insert(args.end(), {"--port-range", std::to_string(base) + "-" + std::to_string(base + 20)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (!shellPrefix.empty()) {
      std::string command = shellPrefix + " exec";
      for (const auto& a : args) command += " '" + a + "'";
      args = {"/bin/sh", "-c", command};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start quorvel-relay");
    }
    stdout_ = ::fdopen(out[0], "r");
  }
  ~RelayProcess() {
    Kill(SIGKILL);
    if (stdout_) std::fclose(stdout_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads the start-up lines: the pin and the listening address. False when the relay ended first.
  bool ReadStartup() {
    char line[512];
    while (std::fgets(line, sizeof line, stdout_) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("pin: ", 0) == 0) pin_ = text.substr(5);
      if (text.rfind("listening: ", 0) == 0) {
        listening_ = text.substr(11);
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
        return true;
      }
    }
    return false;
  }
  const std::string& Pin() const { return pin_; }
  std::uint16_t Port() const { return port_; }
  // The address and port the relay said it listens on.
  const std::string& Listening() const { return listening_; }

  // The exit status once the process has ended within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (exited_) return status_;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }
  void Kill(int signal) {
    if (exited_) return;
    ::kill(pid_, signal);
    WaitExit(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = 0;
  FILE* stdout_ = nullptr;
  std::string pin_;
  std::string listening_;
  std::uint16_t port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

// A pipe for a relay's standard error: read whole once the relay has ended, or its read end closed early; or
// watched for a text while the relay runs.
struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseReadEnd() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  std::string ReadAll() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string text = std::move(read);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Reads until `text` has been written (true) or `limit` has passed; what was read stays for ReadAll.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read.find(text) == std::string::npos) {
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      read.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  int fds[2] = {-1, -1};
  std::string read;  // by WaitFor
};

}  // namespace quorvel::relay::testing
