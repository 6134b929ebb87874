#pragma once
// Everything a relay can be told: where it listens, what it announces, and the bounds on outside input.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/wire_format.h"
#include "quorvel/relay/log_line.h"

namespace quorvel::relay {

struct RelayOptions {
  // Control and stream connections from devices (TLS).
  std::string listenHost = "0.0.0.0";
  std::uint16_t listenPort = 9990;
  // The host name announced to devices in Welcome, and the address public ports are bound to.
  std::string publicHost = "127.0.0.1";
  std::string publicBind = "0.0.0.0";
  std::uint16_t portFirst = 20000;
  std::uint16_t portLast = 20999;
  std::filesystem::path stateDir = "relay-state";
  // Threads that run the relay; 0: one per core.
  unsigned threads = 0;

  // Time limits on peers.
  std::chrono::milliseconds handshakeTimeout{10'000};  // TLS handshake and first frame together
  std::chrono::milliseconds attachTimeout{10'000};     // a remote client waits this long for its stream
  std::chrono::milliseconds pingInterval = protocol::ProtocolTimings::PingInterval;
  // Silence from a device that drops it, and the longest any write to a device may take.
  std::chrono::milliseconds idleTimeout = protocol::ProtocolTimings::IdleTimeout;
  // Once one direction of a relayed stream has ended, how long the other may go on.
  std::chrono::seconds streamDrainTimeout = protocol::kStreamDrainTimeout;
  // A relayed stream that carries no byte either way for this long is closed; zero: never.
  std::chrono::seconds streamIdleTimeout = std::chrono::hours(1);

  // Bounds on what the outside can make the relay hold. An "address" is an IPv4 address or an IPv6 /64.
  // Connections of every kind at once; 0 derives it from the open-file limit (each connection can cost the relay
  // two descriptors: a relayed stream is two connections, a device is a connection and a listener).
  int maxConnections = 0;
  // Connections from one address that have not yet sent a valid first frame; when full, the oldest gives way.
  // Above maxPendingStreamsPerDevice: a device opens that many stream connections at once from its address.
  int maxUnauthenticatedPerAddress = 1024;
  // Control connections (devices) from one address after a valid first frame. A device's stream connections count
  // against its streams (maxStreamsPerDevice) instead, wherever they come from.
  int maxConnectionsPerAddress = 256;
  // Remote clients from one address at the public ports, relayed or waiting: a school or a café behind one
  // address holds a thousand idle connections.
  int maxRemoteClientsPerAddress = 1024;
  // Remote clients from one address, and of one device, waiting for their stream: a few hundred people behind one
  // address may join in the same second. A waiting client costs a socket, for the attach time limit at most.
  int maxPendingStreamsPerAddress = 512;
  int maxPendingStreamsPerDevice = 512;
  int maxStreamsPerDevice = 2048;
  // Devices holding a port reservation.
  int maxDevices = 10'000;

  // New registrations (the first hello of a device id) from one address: a burst, then one per interval.
  int registrationBurst = 5;
  std::chrono::seconds registrationInterval{60};
  // And from all addresses together: ids spread over many addresses fill no more ports than this lets in. With
  // provisional reservations, ids that never come back hold at most a burst and an hour's worth of ports.
  int globalRegistrationBurst = 60;
  std::chrono::seconds globalRegistrationInterval{10};
  // A new device's reservation goes back to the pool after this unless the device comes back or stays online for
  // provisionalOnline; 0: every reservation is the device's at once.
  std::chrono::seconds provisionalReservation{3600};
  std::chrono::milliseconds provisionalOnline{600'000};
  // A device away this long loses its port reservation; its registration (id and secret) stays.
  std::chrono::seconds reservationLapse = std::chrono::hours(24 * 7);

  // Recovery and reporting.
  std::chrono::milliseconds acceptRetryDelay{100};           // pause after a failed accept before the next
  std::chrono::milliseconds portReclaimInterval{30'000};     // a device on a stand-in port retries its own this often
  std::chrono::milliseconds refusalSummaryInterval{10'000};  // repeated refusals: one line per reason per interval
  // An online mark the registry could not take (a lock held, the database away) is tried again this often.
  std::chrono::milliseconds registryRetryInterval{2'000};
  // How often the registry is read for devices an operator banned; a banned device online is cut off then.
  std::chrono::milliseconds banCheckInterval{2'000};
  LogFormat logFormat = LogFormat::Text;

  // Prometheus metrics at GET /metrics on metricsHost:metricsPort (0: a port the system picks), when enabled.
  bool metricsEnabled = false;
  std::string metricsHost = "127.0.0.1";
  std::uint16_t metricsPort = 9991;
  // A scrape that has not sent its whole request (or taken its answer) in this time is closed.
  std::chrono::seconds metricsTimeout{10};
  // Metrics connections served at once; one more is closed at once. Scrapers are a few, and a crowd of stalled
  // clients this size costs a descriptor and a few KiB each, for the time limit at most.
  unsigned metricsConnectionLimit = 64;
  // How often the registered devices are counted in the registry for the metrics, and the relay says there that
  // it runs (well within PostgresRegistry::kNodeSilence).
  std::chrono::milliseconds registryCountInterval{5'000};
};

}  // namespace quorvel::relay
