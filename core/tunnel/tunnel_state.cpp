/*
 * Renders a tunnel state or a connect failure as one line of text, such as "TunnelOffline { }",
 * with a visitor that has one overload per state.
 */
#include "quorvel/core/tunnel/tunnel_state.h"

namespace quorvel::core {

std::string ToString(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::None: return "None";
    case ConnectFailure::Unreachable: return "Unreachable";
    case ConnectFailure::KeyMismatch: return "KeyMismatch";
    case ConnectFailure::Lost: return "Lost";
  }
  // Reached for a value that no case lists, such as one cast from an integer: 42 gives "42".
  return std::to_string(static_cast<int>(failure));
}

std::string ToString(const TunnelState& state) {
  struct Text {
    std::string operator()(const TunnelOffline& s) const {
      return s.error ? "TunnelOffline { Error = " + *s.error + " }" : "TunnelOffline { }";
    }
    std::string operator()(const TunnelConnecting& s) const {
      std::string text = "TunnelConnecting { Attempt = " + std::to_string(s.attempt);
      // None is left out, so a first attempt reads "TunnelConnecting { Attempt = 1 }".
      if (s.lastFailure != ConnectFailure::None) text += ", LastFailure = " + ToString(s.lastFailure);
      return text + " }";
    }
    std::string operator()(const TunnelOnline& s) const {
      return "TunnelOnline { Host = " + s.host + ", Port = " + std::to_string(s.port) + ", Address = " + s.address +
             " }";
    }
    std::string operator()(const TunnelRefused& s) const {
      return "TunnelRefused { Reason = " + protocol::ToString(s.reason) + " }";
    }
  };
  // Text must accept every alternative of the variant, so a state added without an overload here
  // does not compile.
  return std::visit(Text{}, state);
}

}  // namespace quorvel::core
