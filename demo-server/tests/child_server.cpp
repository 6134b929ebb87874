/*
 * Starts the server over two pipes and follows it from the test's thread, without a reader thread.
 * Output is taken in only while a wait method runs: ReadLine collects bytes in pending_, cuts them
 * into lines and records those in lines_. A line passed over by one wait is therefore not seen by
 * the next, only in Lines().
 */
#include "child_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvel::demo::testing {

ChildServer::ChildServer(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the server; the copies dup2 makes below do not
  // inherit the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group, so the destructor ends any grandchild too
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(DEMO_SERVER_PATH)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(DEMO_SERVER_PATH, argv.data());
    // Reached only when execv failed; 126 and 127 follow the shell's convention.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first.
  setpgid(pid_, pid_);
  close(in[0]);
  // While the parent held this write end, reading would never report the end of output.
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

ChildServer::~ChildServer() {
  if (!exitStatus_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    kill(-pid_, SIGKILL);  // a grandchild may still hold the pipes
  }
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

std::optional<std::string> ChildServer::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      lines_.push_back(line);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{output_, POLLIN, 0};
    // Time-outs and interrupted polls go back to the top, where the deadline is checked again.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) {
      close(output_);
      output_ = -1;
      // A last line without a newline still counts as a line.
      if (!pending_.empty()) {
        lines_.push_back(pending_);
        return std::exchange(pending_, {});
      }
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildServer::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = ReadLine(deadline)) {
    if (match(*line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> ChildServer::WaitForLineContaining(const std::string& text,
                                                              std::chrono::milliseconds timeout) {
  return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

bool ChildServer::WaitForEndOfOutput(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadLine(deadline)) {
  }
  // Tells the end of output from a time-out, as ReadLine returns nothing for both.
  return output_ < 0;
}

void ChildServer::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the server");
  }
}

std::optional<int> ChildServer::WaitForExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls and the destructor rely on the stored status.
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The port field stays 0, which lets the kernel choose; getsockname then tells which port it was.
// The socket is closed before returning, so the server can bind the port.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quorvel::demo::testing
