#pragma once
// A TunnelClient running on a thread of its own, a local echo service, and remote clients that use the
// public port the way people on the internet would.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quorvel/core/tunnel/tunnel_client.h"
#include "relay_fixture.h"

namespace quorvel::relay::testing {

using Clock = std::chrono::steady_clock;

// Echoes every byte on 127.0.0.1 at a port of its own, one thread per connection.
class EchoService {
 public:
  EchoService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket->native_handle());
        connections_.emplace_back([socket] {
          char buffer[8192];
          std::error_code e;
          for (;;) {
            std::size_t n = socket->read_some(asio::buffer(buffer), e);
            if (e) return;
            asio::write(*socket, asio::buffer(buffer, n), e);
            if (e) return;
          }
        });
      }
    });
  }
  ~EchoService() {
    std::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);  // wakes every connection thread
    for (auto& t : connections_) t.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> connections_;
};

// A port on which nothing listens.
inline std::uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct RecordedState {
  core::TunnelState state;
  Clock::time_point at;
};

class TunnelHarness {
 public:
  TunnelHarness(core::RelayEndpoint endpoint, protocol::DeviceIdentity identity, std::int32_t localPort,
                core::TunnelTimings timings = Fast())
      : TunnelHarness(core::RelayList(std::move(endpoint)), std::move(identity), localPort, timings) {}
  TunnelHarness(core::RelayList relays, protocol::DeviceIdentity identity, std::int32_t localPort,
                core::TunnelTimings timings = Fast())
      : client_(std::move(relays), std::move(identity), "test-1.0", localPort, timings) {
    subscription_ = client_.StateChanged.Subscribe([this](const core::TunnelState& s) {
      std::lock_guard lock(mutex_);
      states_.push_back({s, Clock::now()});
    });
  }
  ~TunnelHarness() { Stop(); }

  static core::TunnelTimings Fast() {
    core::TunnelTimings t;
    t.delayScale = 0.02;  // 20 ms, 40 ms, ... 600 ms
    t.connectTimeout = std::chrono::seconds(5);
    return t;
  }

  void Start() {
    finished_ = false;
    asio::co_spawn(asio::make_strand(io_), client_.RunAsync(stop_.get_token()), [this](std::exception_ptr e) {
      error_ = e;
      finished_ = true;
    });
    // Two threads, as in the product: the client must keep to its strand.
    thread_ = std::thread([this] { io_.run(); });
    second_ = std::thread([this] { io_.run(); });
  }
  // Asks the run to end without waiting for it.
  void RequestStop() { stop_.request_stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
    second_.join();
  }

  std::vector<RecordedState> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool WaitFor(const std::function<bool(const core::TunnelState&)>& match,
               std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    return WaitUntil([&] { return match(client_.State()); }, limit);
  }
  bool WaitOnline() {
    return WaitFor([](const core::TunnelState& s) { return core::IsOnline(s); });
  }
  // Until the client is connecting with at least this attempt number.
  bool WaitForAttempt(int attempt) {
    return WaitFor([attempt](const core::TunnelState& s) {
      auto* c = std::get_if<core::TunnelConnecting>(&s);
      return c && c->attempt >= attempt;
    });
  }
  core::TunnelOnline Online() { return std::get<core::TunnelOnline>(client_.State()); }
  core::TunnelClient& Client() { return client_; }
  bool Finished() const { return finished_; }
  std::exception_ptr Error() const { return error_; }

 private:
  core::TunnelClient client_;
  core::EventSubscription subscription_;
  asio::io_context io_;
  std::stop_source stop_;
  std::thread thread_;
  std::thread second_;
  std::mutex mutex_;
  std::vector<RecordedState> states_;
  std::atomic<bool> finished_{false};
  std::exception_ptr error_;
};

// Starts `tunnel` for a new device of `relay` that serves `localPort`, and waits until it is online; its public
// port (0 when it did not come online).
inline std::uint16_t StartOnline(std::optional<TunnelHarness>& tunnel, RelayFixture& relay, std::uint16_t localPort) {
  tunnel.emplace(core::RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()}, protocol::DeviceIdentity::Create(),
                 localPort);
  tunnel->Start();
  if (!tunnel->WaitOnline()) return 0;
  return static_cast<std::uint16_t>(tunnel->Online().port);
}

// Connects to the public port, sends `text` and reads the same number of bytes back.
inline std::string RoundTrip(std::uint16_t port, const std::string& text, const std::string& host = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(host), port});
  asio::write(socket, asio::buffer(text));
  std::string back(text.size(), '\0');
  asio::read(socket, asio::buffer(back.data(), back.size()));
  return back;
}

}  // namespace quorvel::relay::testing
