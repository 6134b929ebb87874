#pragma once
// What the tunnel is doing, as small immutable values of four kinds.
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "quorvel/protocol/messages.h"

namespace quorvel::core {

// No run loop is active.
struct TunnelOffline {
  friend bool operator==(const TunnelOffline&, const TunnelOffline&) = default;
};

// A connection attempt is under way; attempts count from 0 and restart at 0 after a session that went online.
struct TunnelConnecting {
  std::int32_t attempt = 0;
  friend bool operator==(const TunnelConnecting&, const TunnelConnecting&) = default;
};

// The relay accepted the device; remote clients reach the server at `address`.
struct TunnelOnline {
  std::string host;
  std::int32_t port = 0;
  std::string address;  // host:port
  static TunnelOnline At(std::string host, std::int32_t port) {
    std::string address = host + ":" + std::to_string(port);
    return {std::move(host), port, std::move(address)};
  }
  friend bool operator==(const TunnelOnline&, const TunnelOnline&) = default;
};

// The relay refused the device, or answered its hello with something other than a welcome (reason 0).
struct TunnelRefused {
  protocol::RejectReason reason = protocol::RejectReason::Unexpected;
  friend bool operator==(const TunnelRefused&, const TunnelRefused&) = default;
};

using TunnelState = std::variant<TunnelOffline, TunnelConnecting, TunnelOnline, TunnelRefused>;

inline bool IsOnline(const TunnelState& state) { return std::holds_alternative<TunnelOnline>(state); }

std::string ToString(const TunnelState& state);
inline std::ostream& operator<<(std::ostream& os, const TunnelState& state) { return os << ToString(state); }

}  // namespace quorvel::core
