#pragma once
// The one value the user interface and the hosting service render: server, tunnel, profile, start time.
#include <optional>
#include <ostream>
#include <string>

#include "quorvel/core/session/server_state.h"
#include "quorvel/core/storage/profile.h"
#include "quorvel/core/timestamp.h"
#include "quorvel/core/tunnel/tunnel_state.h"

namespace quorvel::core {

struct SessionSnapshot {
  ServerState serverState = ServerStopped{};
  TunnelState tunnelState = TunnelOffline{};
  std::optional<ProfileEntry> activeEntry;
  std::optional<Timestamp> startedAt;
  // The server has ended for good (it crashed with no restart left, or could not be started): the tunnel is
  // closed, and the session shows the exited server until it is stopped.
  bool serverGivenUp = false;

  bool IsServerActive() const { return IsActive(serverState); }
  // The address the relay announced, while the tunnel is online.
  std::optional<std::string> PublicAddress() const {
    if (auto* online = std::get_if<TunnelOnline>(&tunnelState)) return online->address;
    return std::nullopt;
  }

  SessionSnapshot WithServerState(ServerState value) const {
    SessionSnapshot copy = *this;
    copy.serverState = std::move(value);
    return copy;
  }
  SessionSnapshot WithTunnelState(TunnelState value) const {
    SessionSnapshot copy = *this;
    copy.tunnelState = std::move(value);
    return copy;
  }

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const SessionSnapshot& s) { return os << s.ToString(); }
};

}  // namespace quorvel::core
