#pragma once
// The relay: devices keep a TLS control connection and get a public port; every remote client at that port
// becomes an OpenStream to the device, and the device's AttachStream connection is joined to it byte for byte.
// Runs on one single-threaded io_context.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/relay_options.h"

namespace quorvel::relay {

class RelayServer {
 public:
  RelayServer(asio::io_context& io, RelayOptions options, asio::ssl::context& tls, DeviceRegistry& registry,
              std::ostream& log);
  ~RelayServer();

  // Binds the device port (raising when it cannot) and starts accepting.
  void Start();
  // Closes every listener and connection; the io_context then runs out of work.
  void Stop();

  asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }
  // Refusals by reason ("handshake timeout", "identity conflict", ...): each is logged and counted.
  const std::map<std::string, std::uint64_t>& Refusals() const { return refusals_; }
  std::size_t OnlineDevices() const { return devices_.size(); }

  // What follows the TLS handshake of a device connection: the first frame decides whether it becomes a
  // control connection, a stream attach, or a refusal. Public for the fuzzer, which feeds it raw bytes.
  asio::awaitable<void> HandleFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                              std::chrono::milliseconds limit);

 private:
  struct DeviceSession;
  struct PendingStream;

  asio::awaitable<void> AcceptDevicesAsync();
  asio::awaitable<void> HandleConnectionAsync(asio::ip::tcp::socket socket, std::string address);
  asio::awaitable<void> RunControlAsync(std::unique_ptr<protocol::MessageChannel> channel, protocol::Hello hello,
                                        std::string address);
  asio::awaitable<void> KeepAliveAsync(std::shared_ptr<DeviceSession> session);
  asio::awaitable<void> AcceptRemoteClientsAsync(std::shared_ptr<DeviceSession> session);
  asio::awaitable<void> ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session, asio::ip::tcp::socket client);
  void Attach(const protocol::StreamToken& token, std::unique_ptr<protocol::MessageChannel> channel,
              const std::string& address);
  bool PortIsFree(std::uint16_t port, const std::string& idHex) const;
  void Refuse(const std::string& reason, const std::string& address);
  void Spawn(asio::awaitable<void> work, const char* what);

  asio::io_context& io_;
  RelayOptions options_;
  asio::ssl::context& tls_;
  DeviceRegistry& registry_;
  std::ostream& log_;
  asio::ip::tcp::acceptor acceptor_;
  std::stop_source stopAll_;
  std::map<std::string, std::shared_ptr<DeviceSession>> devices_;      // by device id (hex)
  std::map<std::string, std::shared_ptr<PendingStream>> pending_;      // by stream token (hex)
  std::map<std::string, int> connectionsPerAddress_;
  std::map<std::string, std::uint64_t> refusals_;
};

}  // namespace quorvel::relay
