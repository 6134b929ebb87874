#pragma once
// A relay that only listens: TLS on 127.0.0.1 with a key and certificate made on the spot, and the hello of the
// first device that connects kept. It answers nothing, so the device goes on trying; that is all a test of what
// the device says first needs.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/tls_byte_stream.h"
#include "quorvel/testing/certificates.h"

namespace quorvel::e2e {

class HelloCatcher {
 public:
  HelloCatcher() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(quorvel::testing::ToPem(certificate_.get())));
    tls_.use_private_key(asio::buffer(quorvel::testing::ToPem(key_.get())), asio::ssl::context::pem);
    asio::co_spawn(io_, Catch(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HelloCatcher() {
    io_.stop();
    thread_.join();
  }
  HelloCatcher(const HelloCatcher&) = delete;
  HelloCatcher& operator=(const HelloCatcher&) = delete;

  // The relay as --relay takes it: host:port#pin.
  std::string Relay() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "#" +
           protocol::ComputePin(certificate_.get());
  }

  // The first hello, once one has come within `timeout`.
  std::optional<protocol::Hello> FirstHello(std::chrono::milliseconds timeout) {
    if (hello_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return hello_.get();
  }

 private:
  asio::awaitable<void> Catch() {
    try {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      auto stream = std::make_unique<protocol::TlsByteStream>(std::move(socket), tls_, protocol::TlsRole::kServer);
      co_await stream->HandshakeAsync({});
      protocol::MessageChannel channel(std::move(stream));
      const protocol::ProtocolMessage first = co_await channel.ReceiveAsync();
      if (const auto* hello = std::get_if<protocol::Hello>(&first)) promise_.set_value(*hello);
      co_await channel.ReceiveAsync();  // until the device gives up on this connection
    } catch (const std::exception&) {
      // the device went, or the test ended
    }
  }

  quorvel::testing::KeyPtr key_ = quorvel::testing::GenerateKey();
  quorvel::testing::CertificatePtr certificate_ = quorvel::testing::SelfSigned(key_.get(), "catcher");
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::promise<protocol::Hello> promise_;
  std::shared_future<protocol::Hello> hello_ = promise_.get_future().share();
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace quorvel::e2e
