#pragma once
// The relay: devices keep a TLS control connection and get a public port; every remote client at that port
// becomes an OpenStream to the device, and the device's AttachStream connection is joined to it byte for byte.
// Runs on RelayThreads: each connection keeps to one of the threads (a device's control connection, its public
// ports and its waiting clients to that of the control connection; a relayed stream to that of its device
// connection), and what they share (the device table, the waiting streams, the bounds) is locked. The registry is
// called on a lane of its own (RegistryCalls), never on those threads, as many calls at once as it takes; the
// online marks it owes are written there apart from the hellos (OnlineMarks).
// Everything the outside can make it hold is bounded (RelayOptions).
//
// This class owns the parts and starts and stops them: the device port and its newcomers (DeviceListener), the
// device sessions with their admission and public ports (DeviceSessions, DeviceAdmission, PublicPorts), the
// pairing of remote clients with their streams (StreamPairing), and the timed work (RelayHousekeeping).
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/device_admission.h"
#include "quorvel/relay/device_listener.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/device_sessions.h"
#include "quorvel/relay/metrics_server.h"
#include "quorvel/relay/public_ports.h"
#include "quorvel/relay/registry_calls.h"
#include "quorvel/relay/relay_context.h"
#include "quorvel/relay/relay_housekeeping.h"
#include "quorvel/relay/relay_metrics.h"
#include "quorvel/relay/relay_options.h"
#include "quorvel/relay/relay_threads.h"
#include "quorvel/relay/stream_pairing.h"

namespace quorvel::relay {

class RelayServer {
 public:
  // `options.maxConnections` 0 is derived from the process's open-file limit here.
  RelayServer(RelayThreads& threads, RelayOptions options, asio::ssl::context& tls, DeviceRegistry& registry,
              std::ostream& log);
  ~RelayServer();

  // Starts the metrics server when enabled, binds the device port (raising when either cannot) and starts
  // accepting.
  void Start();
  // Closes every listener and connection; the io_context then runs out of work.
  void Stop();

  asio::ip::tcp::endpoint LocalEndpoint() const { return listener_.LocalEndpoint(); }
  // Refusals since the start by reason ("handshake or first frame too slow", "identity conflict", ...).
  std::map<std::string, std::uint64_t> Refusals() const { return relay_.refusals.Totals(); }
  std::size_t OnlineDevices() const { return relay_.tables.Lock()->OnlineCount(); }
  // Remote clients waiting for their device to attach a stream.
  std::size_t PendingStreams() const { return relay_.tables.Lock()->WaitingCount(); }
  // Stopped, with no connection or device left: what RelayThreads::Run waits for.
  bool Drained() const;
  // Runs `f` on the registry with the relay's tables locked (no admission checks a port meanwhile), and returns
  // what it returns.
  template <typename F>
  auto WithRegistry(F f) {
    auto tables = relay_.tables.Lock();
    return f(registry_.Registry());
  }
  const RelayOptions& Options() const { return relay_.options; }
  // Updated on the relay's threads; safe to read from any thread.
  const RelayMetrics& Metrics() const { return relay_.metrics; }
  // Where GET /metrics is served, once started; nothing when metrics are off.
  std::optional<std::uint16_t> MetricsPort() const {
    return metricsServer_ ? std::optional<std::uint16_t>(metricsServer_->Port()) : std::nullopt;
  }

  // What follows the TLS handshake of a device connection: the first frame decides whether it becomes a
  // control connection, a stream attach, or a refusal. Public for the fuzzer, which feeds it raw bytes.
  asio::awaitable<void> HandleFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                              std::chrono::milliseconds limit) {
    return listener_.HandleFirstFrameAsync(std::move(channel), std::move(address), limit);
  }

 private:
  RelayContext relay_;
  std::unique_ptr<MetricsServer> metricsServer_;  // reads relay_.metrics; goes before it
  StreamPairing pairing_;
  PublicPorts ports_;
  DeviceAdmission admission_;
  DeviceSessions sessions_;
  DeviceListener listener_;
  RelayHousekeeping housekeeping_;
  // Last, so that what its lanes were handed still runs (the last online marks) before anything it uses goes.
  RegistryCalls registry_;
};

}  // namespace quorvel::relay
