#pragma once
// What the tunnel is doing, as small immutable values of four kinds.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "quorvel/protocol/messages.h"

namespace quorvel::core {

// No run loop is active. `error` holds why the loop ended when it ended on an error, not on a stop or a refusal.
struct TunnelOffline {
  std::optional<std::string> error;
  friend bool operator==(const TunnelOffline&, const TunnelOffline&) = default;
};

// Why the attempt before the current one failed.
enum class ConnectFailure : std::uint8_t {
  None,         // the first attempt, or the one after a session that was online
  Unreachable,  // no connection to the relay: refused, unreachable or timed out
  KeyMismatch,  // the relay answered, but its key does not match the pin
  Lost,         // connected, then the connection failed or went silent before the relay welcomed the device
};

// A connection attempt is under way; attempts count from 0 and restart at 0 after a session that went online.
struct TunnelConnecting {
  std::int32_t attempt = 0;
  ConnectFailure lastFailure = ConnectFailure::None;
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

std::string ToString(ConnectFailure failure);
std::string ToString(const TunnelState& state);
inline std::ostream& operator<<(std::ostream& os, const TunnelState& state) { return os << ToString(state); }

}  // namespace quorvel::core
