#pragma once
// Helpers for the session tests: the real demo server beside the test program, a free loopback port, waiting
// with a deadline, and whether a process is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/session/launch_spec_builder.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/session/session_strand.h"

namespace quorvel::core::testing {

using namespace std::chrono_literals;

// quorvel-demo-server lands in the same bin directory as the test programs.
inline std::filesystem::path BinDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }
inline std::filesystem::path DemoServerPath() { return BinDirectory() / "quorvel-demo-server"; }

// Polls `done` until it holds or `timeout` passes; generous waits keep a loaded machine from failing a test.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One thread that runs an io_context, for the processes and supervisors of a test (a single thread is a strand);
// it stops and joins when it goes, so it must outlive what runs on it.
class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context::executor_type Executor() { return io_.get_executor(); }
  asio::io_context& Context() { return io_; }
  SessionStrand Strand() { return asio::make_strand(io_); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A chat client of the demo server (directly or through a relay's public port): connects to 127.0.0.1, says its
// name and stays until destroyed.
class LobbyClient {
 public:
  LobbyClient(int port, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    const std::string line = name + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot send the name");
    }
  }
  ~LobbyClient() { ::close(fd_); }
  // One chat line to the others.
  void Say(const std::string& text) {
    const std::string line = text + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot send a chat line");
    }
  }
  LobbyClient(const LobbyClient&) = delete;
  LobbyClient& operator=(const LobbyClient&) = delete;

 private:
  int fd_ = -1;
};

// Gone, or a zombie that nobody has reaped yet (it runs no more either way).
inline bool ProcessIsGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return true;  // reaped between the open and the read
  }
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// The demo bundle as a runtime layout: the bin directory, with the demo server as the bundle's executable.
inline RuntimeLayout DemoLayout() {
  RuntimeManifest manifest;
  manifest.infoA = "quorvel-demo-server";
  manifest.runtimeDirectory = ".";
  manifest.appFile = "quorvel-demo-server";
  manifest.executable = "quorvel-demo-server";
  manifest.extraPath = "lib";
  return RuntimeLayout(BinDirectory(), manifest);
}

// The start description of the demo server for a profile in `root`, with test switches appended.
inline ProcessStartSpec DemoServerSpec(const std::filesystem::path& root, int port,
                                       const std::vector<std::string>& switches = {},
                                       const std::string& profileName = "Friday lobby") {
  AppPaths paths(root);
  LaunchRequest request;
  request.entry.profile.id = "3f2a9c1b7d4e";
  request.entry.profile.name = profileName;
  request.entry.dataFilePath = (root / "lobby.data").string();
  request.port = port;
  auto spec = LaunchSpecBuilder::Build(DemoLayout(), paths, request, std::nullopt);
  spec.arguments.insert(spec.arguments.end(), switches.begin(), switches.end());
  return spec;
}

// Collects lines from any thread.
class LineLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(gate_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(gate_);
    return lines_;
  }
  bool Contains(const std::string& text) const {
    std::lock_guard lock(gate_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex gate_;
  std::vector<std::string> lines_;
};

}  // namespace quorvel::core::testing
