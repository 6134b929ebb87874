#pragma once
#include <chrono>

namespace quorvel::protocol {

// The protocol's two timings; the tunnel applies them, the channel does not.
struct ProtocolTimings {
  // Period of the device's Ping on the control connection.
  static constexpr std::chrono::seconds PingInterval{15};
  // Longest wait for any message from the relay, the reply to the hello included.
  static constexpr std::chrono::seconds IdleTimeout{45};
};

}  // namespace quorvel::protocol
