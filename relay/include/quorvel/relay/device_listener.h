#pragma once
// The device port and the newcomers it accepts. Each connection goes onto the next of the relay's threads and
// counts as a newcomer until its first frame: the TLS handshake and that frame share one time limit, and when an
// address has too many newcomers its oldest gives way. A Hello makes the connection a control connection (within
// its address's bound on those), an AttachStream joins it to the remote client waiting for it, and anything else
// is refused.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/messages.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/device_session.h"
#include "quorvel/relay/device_sessions.h"
#include "quorvel/relay/relay_context.h"
#include "quorvel/relay/stream_pairing.h"

namespace quorvel::relay {

class DeviceListener {
 public:
  DeviceListener(RelayContext& relay, asio::ssl::context& tls, DeviceSessions& sessions, StreamPairing& pairing);

  // Binds the device port (raising when it cannot) and starts accepting.
  void Start();
  // Closes the listener, on its thread; callable from any thread.
  void Stop();
  asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

  // What follows the TLS handshake of a device connection, within `limit`.
  asio::awaitable<void> HandleFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                              std::chrono::milliseconds limit);

 private:
  // Accepting device connections, each onto the next thread.
  asio::awaitable<void> AcceptLoopAsync(std::stop_token stop);
  void OnConnection(asio::ip::tcp::socket socket);
  std::optional<Newcomers::Entry> AdmitNewcomer(const std::string& address);
  asio::awaitable<void> HandleConnectionAsync(asio::ip::tcp::socket socket, std::string address,
                                              Newcomers::Entry entry);
  asio::awaitable<void> ReadFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                            Newcomers::Entry entry, std::stop_token stop,
                                            std::chrono::milliseconds limit);
  asio::awaitable<void> DispatchFirstFrameAsync(Peer peer, protocol::ProtocolMessage first);

  RelayContext& relay_;
  asio::ssl::context& tls_;
  DeviceSessions& sessions_;
  StreamPairing& pairing_;
  asio::ip::tcp::acceptor acceptor_;
  Quota deviceConnections_;  // per address: control connections
};

}  // namespace quorvel::relay
