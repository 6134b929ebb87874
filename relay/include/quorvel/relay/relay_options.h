#pragma once
// Everything a relay can be told: where it listens, what it announces, and the bounds on outside input.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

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

  // Bounds on what the outside can make the relay hold.
  std::chrono::milliseconds handshakeTimeout{10'000};  // TLS handshake and first frame together
  std::chrono::milliseconds attachTimeout{10'000};     // a remote client waits this long for its stream
  std::chrono::milliseconds pingInterval{15'000};
  std::chrono::milliseconds idleTimeout{45'000};
  int maxPendingStreamsPerDevice = 64;
  int maxStreamsPerDevice = 2048;
  int maxConnectionsPerAddress = 256;
  int maxDevices = 10'000;
};

}  // namespace quorvel::relay
