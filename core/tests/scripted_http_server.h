#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update client's tests. Each path answers with a scripted
// response; every connection is served on a thread of its own and closed after one response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::core::testing {

class ScriptedHttpServer {
 public:
  // Writes the whole response to the connection (or stalls, or says nothing).
  using Respond = std::function<void(ScriptedHttpServer& server, int connection)>;

  // The longest a stalling response waits for the client to go away.
  static constexpr std::chrono::seconds kMaxStall{40};

  ScriptedHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedHttpServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(gate_);
      connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    ::close(listener_);
  }

  void Route(const std::string& path, Respond respond) {
    std::lock_guard lock(gate_);
    routes_[path] = std::move(respond);
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> RequestedPaths() const {
    std::lock_guard lock(gate_);
    return requested_;
  }

  bool Stopping() const { return stopping_; }

  // Scripted responses.
  static Respond Body(int status, std::string body, std::string extraHeaders = {}) {
    return [=](ScriptedHttpServer&, int connection) {
      SendAll(connection, Head(status) + "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                              "Connection: close\r\n\r\n" + body);
    };
  }
  // No Content-Length: the body ends when the connection closes.
  static Respond BodyWithoutLength(std::string body) {
    return [=](ScriptedHttpServer&, int connection) {
      SendAll(connection, Head(200) + "Connection: close\r\n\r\n" + body);
    };
  }
  static Respond Redirect(std::string location) { return Body(302, "moved", "Location: " + location + "\r\n"); }
  // Announces `announced` bytes, sends `sent` of them and then waits until the client goes away.
  static Respond StallingBody(std::size_t announced, std::size_t sent) {
    return [=](ScriptedHttpServer& server, int connection) {
      SendAll(connection, Head(200) + "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" +
                              std::string(sent, 'x'));
      server.WaitForClose(connection);
    };
  }
  // Announces all of `body` and sends it one byte every `interval`, for as long as the client stays.
  static Respond TricklingBody(std::string body, std::chrono::milliseconds interval) {
    return [=](ScriptedHttpServer& server, int connection) {
      SendAll(connection,
              Head(200) + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      for (const char byte : body) {
        if (server.WaitForClose(connection, interval)) return;
        SendAll(connection, std::string_view(&byte, 1));
      }
    };
  }
  // Accepts the request and never answers.
  static Respond Silence() {
    return [](ScriptedHttpServer& server, int connection) { server.WaitForClose(connection); };
  }

  static void SendAll(int connection, std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the client went away; nothing to report
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Returns once the peer has closed the connection or the server stops (true), or `limit` has passed (false).
  bool WaitForClose(int connection, std::chrono::milliseconds limit = kMaxStall) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      if (stopping_) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd poller{connection, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(std::min<long long>(left + 1, 100))) > 0) {
        char byte;
        if (::recv(connection, &byte, 1, 0) <= 0) return true;
      }
    }
    return stopping_;
  }

 private:
  static std::string Head(int status) {
    return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Not Found") + "\r\n";
  }

  void AcceptLoop() {
    while (!stopping_) {
      pollfd poller{listener_, POLLIN, 0};
      if (::poll(&poller, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(gate_);
      connections_.emplace_back([this, connection] {
        Serve(connection);
        ::close(connection);
      });
    }
  }

  void Serve(int connection) {
    const std::string path = ReadRequestPath(connection);
    if (path.empty()) return;
    Respond respond;
    {
      std::lock_guard lock(gate_);
      requested_.push_back(path);
      auto route = routes_.find(path);
      respond = route != routes_.end() ? route->second : Body(404, "not found");
    }
    respond(*this, connection);
  }

  // The path of the request line, once the whole head has arrived; "" when it does not in time.
  std::string ReadRequestPath(int connection) const {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      if (stopping_ || std::chrono::steady_clock::now() > deadline) return {};
      pollfd poller{connection, POLLIN, 0};
      if (::poll(&poller, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(count));
    }
    const std::size_t start = head.find(' ');
    const std::size_t end = head.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return {};
    return head.substr(start + 1, end - start - 1);
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex gate_;
  std::map<std::string, Respond> routes_;
  std::vector<std::string> requested_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quorvel::core::testing
