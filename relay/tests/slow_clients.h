#pragma once
// A slowloris crowd: clients on 127.0.0.1 that each send one more byte of a request head every so often and never
// finish it. Notes when the server closed each of them.
#include <poll.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace quorvel::relay::testing {

class SlowClients {
 public:
  using Clock = std::chrono::steady_clock;

  // `count` clients at `port`; each sends its request line at once, then one byte of a header every `interval`.
  SlowClients(std::uint16_t port, int count, std::chrono::milliseconds interval) : interval_(interval) {
    for (int i = 0; i < count; ++i) {
      asio::ip::tcp::socket socket(io_);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      clients_.push_back({.socket = std::move(socket), .connectedAt = Clock::now(), .closedAt = {}, .sent = 0});
      Send(clients_.back(), "GET /metrics HTTP/1.1\r\n");
    }
    // A thread of its own: the crowd goes on dribbling while the test's thread scrapes or stops the relay.
    dribbler_ = std::thread([this] { Dribble(); });
  }
  ~SlowClients() {
    stop_ = true;
    dribbler_.join();
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  int Count() const { return static_cast<int>(clients_.size()); }
  int StillOpen() {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (const Client& client : clients_) open += client.closedAt ? 0 : 1;
    return open;
  }
  // Waits at most `limit` for the server to close every client.
  bool AllClosedWithin(std::chrono::milliseconds limit) {
    return WaitUntil([this] { return StillOpen() == 0; }, limit);
  }
  // From its connect to its close, the shortest and the longest any client was kept; once all were closed.
  std::chrono::milliseconds ShortestKept() { return Kept(true); }
  std::chrono::milliseconds LongestKept() { return Kept(false); }

 private:
  struct Client {
    asio::ip::tcp::socket socket;
    Clock::time_point connectedAt;
    std::optional<Clock::time_point> closedAt;
    std::size_t sent = 0;
  };

  static bool Send(Client& client, const std::string& bytes) {
    return ::send(client.socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Whether the server has closed the client: its end read (after any answer), or a reset.
  static bool ServerClosed(Client& client) {
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(client.socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  void Dribble() {
    static const std::string header = "X-Slow: " + std::string(4096, 'a');
    const auto lastRound = Clock::now() + std::chrono::seconds(60);  // bounded even if the server never closes
    while (!stop_ && Clock::now() < lastRound) {
      {
        std::lock_guard lock(mutex_);
        for (Client& client : clients_) {
          if (client.closedAt) continue;
          const bool closed = ServerClosed(client) || !Send(client, header.substr(client.sent++ % header.size(), 1));
          if (closed) client.closedAt = Clock::now();
        }
      }
      WaitForNews();
    }
  }

  // Until the next byte is due, or sooner when the server closes a client.
  void WaitForNews() {
    std::vector<pollfd> watched;
    {
      std::lock_guard lock(mutex_);
      for (Client& client : clients_) {
        if (!client.closedAt) watched.push_back({client.socket.native_handle(), POLLIN | POLLRDHUP, 0});
      }
    }
    if (watched.empty()) {
      std::this_thread::sleep_for(interval_);
      return;
    }
    ::poll(watched.data(), watched.size(), static_cast<int>(interval_.count()));
  }

  std::chrono::milliseconds Kept(bool shortest) {
    std::lock_guard lock(mutex_);
    std::optional<Clock::duration> found;
    for (const Client& client : clients_) {
      const Clock::duration kept = client.closedAt.value_or(Clock::now()) - client.connectedAt;
      if (!found || (shortest ? kept < *found : kept > *found)) found = kept;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(found.value_or(Clock::duration{}));
  }

  std::chrono::milliseconds interval_;
  asio::io_context io_;
  std::mutex mutex_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_ = false;
  std::thread dribbler_;
};

}  // namespace quorvel::relay::testing
