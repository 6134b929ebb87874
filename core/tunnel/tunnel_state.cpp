#include "quorvel/core/tunnel/tunnel_state.h"

namespace quorvel::core {

std::string ToString(const TunnelState& state) {
  struct Text {
    std::string operator()(const TunnelOffline&) const { return "TunnelOffline { }"; }
    std::string operator()(const TunnelConnecting& s) const {
      return "TunnelConnecting { Attempt = " + std::to_string(s.attempt) + " }";
    }
    std::string operator()(const TunnelOnline& s) const {
      return "TunnelOnline { Host = " + s.host + ", Port = " + std::to_string(s.port) + ", Address = " + s.address +
             " }";
    }
    std::string operator()(const TunnelRefused& s) const {
      return "TunnelRefused { Reason = " + protocol::ToString(s.reason) + " }";
    }
  };
  return std::visit(Text{}, state);
}

}  // namespace quorvel::core
