#pragma once
// What the hosted server is doing, as small immutable values of six kinds.
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::core {

// No server process; the initial state.
struct ServerStopped {
  friend bool operator==(const ServerStopped&, const ServerStopped&) = default;
};

// The process was started and has reported nothing yet.
struct ServerStarting {
  friend bool operator==(const ServerStarting&, const ServerStarting&) = default;
};

// The server reported loading progress, a fraction where 1 means complete.
struct ServerLoading {
  double progress = 0;
  friend bool operator==(const ServerLoading&, const ServerLoading&) = default;
};

// The server is ready; `names` is the list it last reported.
struct ServerRunning {
  std::string title;
  std::int32_t capacity = 0;
  std::vector<std::string> names;

  ServerRunning WithNames(std::vector<std::string> newNames) const {
    ServerRunning copy = *this;
    copy.names = std::move(newNames);
    return copy;
  }
  friend bool operator==(const ServerRunning&, const ServerRunning&) = default;
};

// A stop was requested and the process has not ended yet.
struct ServerStopping {
  friend bool operator==(const ServerStopping&, const ServerStopping&) = default;
};

// The process ended by itself with a non-zero code, or could not be started (-1).
struct ServerExited {
  std::int32_t exitCode = 0;
  friend bool operator==(const ServerExited&, const ServerExited&) = default;
};

using ServerState =
    std::variant<ServerStopped, ServerStarting, ServerLoading, ServerRunning, ServerStopping, ServerExited>;

// True while a process runs or is being stopped: starting, loading, running, stopping.
bool IsActive(const ServerState& state);

std::string ToString(const ServerState& state);
inline std::ostream& operator<<(std::ostream& os, const ServerState& state) { return os << ToString(state); }

}  // namespace quorvel::core
