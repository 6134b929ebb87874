/*
 * Answers two questions about the server's state variant: whether a server is under way, and how
 * the state reads as text.
 */
#include "quorvel/core/session/server_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::core {

// Stopping still counts as active, because the process has not ended yet; only stopped and exited
// do not.
bool IsActive(const ServerState& state) {
  return std::holds_alternative<ServerStarting>(state) || std::holds_alternative<ServerLoading>(state) ||
         std::holds_alternative<ServerRunning>(state) || std::holds_alternative<ServerStopping>(state);
}

std::string ToString(const ServerState& state) {
  struct Text {
    std::string operator()(const ServerStopped&) const { return "ServerStopped { }"; }
    std::string operator()(const ServerStarting&) const { return "ServerStarting { }"; }
    std::string operator()(const ServerLoading& s) const {
      // Doubled braces print as single ones: progress 40 gives "ServerLoading { Progress = 40 }".
      return fmt::format("ServerLoading {{ Progress = {} }}", s.progress);
    }
    std::string operator()(const ServerRunning& s) const {
      return fmt::format("ServerRunning {{ Title = {}, Capacity = {}, Names = [{}] }}", s.title, s.capacity,
                         fmt::join(s.names, ", "));
    }
    std::string operator()(const ServerStopping&) const { return "ServerStopping { }"; }
    std::string operator()(const ServerExited& s) const {
      return fmt::format("ServerExited {{ ExitCode = {} }}", s.exitCode);
    }
  };
  // The visitor must accept each alternative, so a state added without an overload does not
  // compile.
  return std::visit(Text{}, state);
}

}  // namespace quorvel::core
