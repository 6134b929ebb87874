#include "quorvel/relay/public_ports.h"

#include <asio/steady_timer.hpp>

#include "quorvel/protocol/cancellation.h"

namespace quorvel::relay {

using asio::ip::tcp;

PublicPorts::PublicPorts(RelayContext& relay, StreamPairing& pairing) : relay_(relay), pairing_(pairing) {}

std::error_code PublicPorts::Listen(tcp::acceptor& acceptor, std::uint16_t port) const {
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(relay_.options.publicBind), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

bool PublicPorts::CanBind(std::uint16_t port) const {
  tcp::acceptor probe(relay_.threads.Main());
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(relay_.options.publicBind), port);
  probe.open(endpoint.protocol(), error);
  if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) probe.bind(endpoint, error);
  return !error;
}

bool PublicPorts::IsFree(std::uint16_t port, const std::string& idHex) const {
  auto tables = relay_.tables.Lock();
  if (auto holder = tables->DeviceAt(port)) return *holder == idHex;
  return CanBind(port);
}

void PublicPorts::Serve(const std::shared_ptr<DeviceSession>& session, tcp::acceptor& listener) {
  AcceptRemoteClient(session, listener, 0);
}

// The public ports of a session wait with callbacks rather than coroutines: an idle device then holds no coroutine
// frames for them, and a relay holds thousands of idle devices.
void PublicPorts::AcceptRemoteClient(std::shared_ptr<DeviceSession> session, tcp::acceptor& listener, int failures) {
  if (session->stop.stop_requested() || !listener.is_open()) return;
  listener.async_accept([this, session, &listener, failures](std::error_code error, tcp::socket client) {
    if (session->stop.stop_requested() || !listener.is_open()) return;
    const auto what = [&] {
      return "public port " + std::to_string(listener.local_endpoint().port()) + " of device " + session->idHex;
    };
    if (!error) {
      if (failures > 0) {
        relay_.Log("accept-resumed", session->idHex,
                   what() + ": accepting again after " + std::to_string(failures) + " failed attempts");
      }
      pairing_.OnRemoteClient(session, std::move(client));
      AcceptRemoteClient(session, listener, 0);
      return;
    }
    // Out of descriptors, say: the connection stays in the backlog and the port tries again after a pause.
    if (failures == 0) {
      relay_.Log("accept-failed", session->idHex, what() + ": accept failed: " + error.message() + "; retrying");
    }
    auto pause = std::make_shared<asio::steady_timer>(listener.get_executor(), relay_.options.acceptRetryDelay);
    pause->async_wait([this, session, &listener, failures, pause](std::error_code) {
      AcceptRemoteClient(session, listener, failures + 1);
    });
  });
}

asio::awaitable<void> PublicPorts::ReclaimRegisteredPortAsync(std::shared_ptr<DeviceSession> session) {
  for (;;) {
    co_await protocol::DelayAsync(relay_.options.portReclaimInterval, session->stop.get_token());
    if (!IsFree(session->registeredPort, session->idHex)) continue;
    if (Listen(session->reclaimed, session->registeredPort)) continue;
    session->reclaimedOpen = true;
    relay_.Log("device-port-reclaimed", session->idHex,
               "device " + session->idHex + " is back on its port " + std::to_string(session->registeredPort) +
                   " (and still at " + std::to_string(session->port) + " until it reconnects)",
               {{"port", std::to_string(session->registeredPort), true}});
    Serve(session, session->reclaimed);
    co_return;
  }
}

}  // namespace quorvel::relay
