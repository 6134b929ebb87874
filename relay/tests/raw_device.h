#pragma once
// A device driven step by step from a test, speaking the protocol by hand over real pinned TLS connections, and
// remote clients as plain blocking sockets: for tests that need a device to misbehave or pause where the real
// tunnel client never would.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/tunnel/relay_endpoint.h"
#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/loopback.h"
#include "relay_fixture.h"

namespace quorvel::relay::testing {

using namespace std::chrono_literals;

class RawDevice {
 public:
  explicit RawDevice(RelayFixture& relay, protocol::DeviceIdentity identity = protocol::DeviceIdentity::Create())
      : endpoint_{relay.Host(), relay.Port(), relay.Pin()}, identity_(std::move(identity)) {}

  const protocol::DeviceIdentity& Identity() const { return identity_; }
  asio::io_context& Io() { return io_; }

  // Connections made from now on take at most this many bytes from the relay before it has to wait.
  void LimitReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

  // A new connection to the relay, framed, nothing sent yet. Pinned, unless the receive buffer is limited: that
  // has to be set before the connection is made.
  std::unique_ptr<protocol::MessageChannel> Connect() {
    return Run([this]() -> asio::awaitable<std::unique_ptr<protocol::MessageChannel>> {
      if (receiveBuffer_ == 0)
        co_return std::make_unique<protocol::MessageChannel>(co_await endpoint_.ConnectAsync({}));
      asio::ip::tcp::socket socket(io_);
      socket.open(asio::ip::tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer_));
      socket.connect({asio::ip::make_address(endpoint_.host), static_cast<std::uint16_t>(endpoint_.port)});
      static asio::ssl::context context(asio::ssl::context::tls_client);
      auto stream = std::make_unique<protocol::TlsByteStream>(std::move(socket), context, protocol::TlsRole::kClient);
      co_await stream->HandshakeAsync({});
      co_return std::make_unique<protocol::MessageChannel>(std::move(stream));
    }());
  }

  // Opens the control connection with a hello; the relay's answer. A later call replaces the connection.
  protocol::ProtocolMessage Hello(std::uint8_t version = protocol::wire::kProtocolVersion) {
    control_ = Connect();
    const protocol::ProtocolMessage hello = protocol::Hello{version, identity_.Id(), identity_.Secret(), "raw"};
    Send(*control_, hello);
    return Receive(*control_);
  }
  std::uint16_t HelloPort() { return std::get<protocol::Welcome>(Hello()).port; }

  protocol::MessageChannel& Control() { return *control_; }
  std::unique_ptr<protocol::MessageChannel> TakeControl() { return std::move(control_); }

  void Send(protocol::MessageChannel& channel, const protocol::ProtocolMessage& message) {
    Run([&]() -> asio::awaitable<void> { co_await channel.SendAsync(message); }());
  }
  // The next message, or TimeoutError after `limit`.
  protocol::ProtocolMessage Receive(protocol::MessageChannel& channel, std::chrono::milliseconds limit = 5s) {
    return Run(protocol::RunWithTimeout({}, limit, [&](std::stop_token stop) { return channel.ReceiveAsync(stop); }));
  }
  // The next message on the control connection that is not a keep-alive ping.
  protocol::ProtocolMessage ReceiveSkippingPings(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      protocol::ProtocolMessage message = Receive(*control_, limit);
      if (!std::holds_alternative<protocol::Ping>(message)) return message;
    }
  }
  // The messages that arrive until the relay closes the connection (`closed`) or nothing comes for `limit`.
  std::vector<protocol::ProtocolMessage> ReceiveUntilClosed(protocol::MessageChannel& channel,
                                                            std::chrono::milliseconds limit, bool& closed) {
    std::vector<protocol::ProtocolMessage> received;
    closed = false;
    try {
      for (;;) received.push_back(Receive(channel, limit));
    } catch (const protocol::TimeoutError&) {
    } catch (const std::exception&) {
      closed = true;
    }
    return received;
  }

  // A new connection that carries the stream of `token`.
  std::unique_ptr<protocol::MessageChannel> Attach(const protocol::StreamToken& token) {
    auto channel = Connect();
    const protocol::ProtocolMessage attach = protocol::AttachStream{token};
    Send(*channel, attach);
    return channel;
  }
  void Write(protocol::MessageChannel& channel, const std::string& text) {
    Run([&]() -> asio::awaitable<void> {
      co_await channel.Stream().WriteAllAsync(
          protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
    }());
  }
  std::string Read(protocol::MessageChannel& channel, std::size_t count) {
    std::string text(count, '\0');
    Run([&]() -> asio::awaitable<void> {
      co_await protocol::ReadExactlyAsync(channel.Stream(),
                                          std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), {});
    }());
    return text;
  }

  template <typename T>
  T Run(asio::awaitable<T> work) {
    return quorvel::testing::RunSync(io_, std::move(work));
  }

 private:
  core::RelayEndpoint endpoint_;
  protocol::DeviceIdentity identity_;
  asio::io_context io_;
  std::unique_ptr<protocol::MessageChannel> control_;
  int receiveBuffer_ = 0;
};

// One hello over a fresh pinned connection; the relay's first answer.
inline protocol::ProtocolMessage Introduce(const core::RelayEndpoint& endpoint,
                                           const protocol::DeviceIdentity& identity,
                                           std::uint8_t version = protocol::wire::kProtocolVersion) {
  asio::io_context io;
  return quorvel::testing::RunSync(io, [&]() -> asio::awaitable<protocol::ProtocolMessage> {
    protocol::MessageChannel channel(co_await endpoint.ConnectAsync({}));
    const protocol::ProtocolMessage hello = protocol::Hello{version, identity.Id(), identity.Secret(), "test"};
    co_await channel.SendAsync(hello);
    co_return co_await channel.ReceiveAsync();
  }());
}

// A device's control connection kept open after its hello; TimeoutError when no answer comes within `limit`.
class HeldDevice {
 public:
  HeldDevice(const core::RelayEndpoint& endpoint, const protocol::DeviceIdentity& identity,
             std::chrono::milliseconds limit = protocol::ProtocolTimings::IdleTimeout) {
    answer = Run([&]() -> asio::awaitable<protocol::ProtocolMessage> {
      channel_ = std::make_unique<protocol::MessageChannel>(co_await endpoint.ConnectAsync({}));
      const protocol::ProtocolMessage hello =
          protocol::Hello{protocol::wire::kProtocolVersion, identity.Id(), identity.Secret(), "test"};
      co_await channel_->SendAsync(hello);
      co_return co_await protocol::RunWithTimeout({}, limit,
                                                  [&](std::stop_token stop) { return channel_->ReceiveAsync(stop); });
    }());
  }
  // The next message, or nothing when the relay closed the connection; TimeoutError after `limit`.
  std::optional<protocol::ProtocolMessage> Next(std::chrono::milliseconds limit) {
    try {
      return Run(
          protocol::RunWithTimeout({}, limit, [&](std::stop_token stop) { return channel_->ReceiveAsync(stop); }));
    } catch (const protocol::TimeoutError&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  protocol::ProtocolMessage answer;

 private:
  template <typename T>
  T Run(asio::awaitable<T> work) {
    return quorvel::testing::RunSync(io_, std::move(work));
  }
  asio::io_context io_;
  std::unique_ptr<protocol::MessageChannel> channel_;
};

// A remote client at a public port, as somebody on the internet would connect.
inline asio::ip::tcp::socket ConnectRemote(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// True when the peer closed `socket` within `limit` (reads reach the end or an error); bytes before are skipped.
inline bool ClosedWithin(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[256];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace quorvel::relay::testing
