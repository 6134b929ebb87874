#pragma once
// The JSON form of a TunnelState: {"kind": "TunnelOnline", "host": ..., "port": ..., "address": ...}, one kind name
// and the fields of that kind (json_format.h). The last failure and a refusal's reason are numbers.
#include "quorvel/core/storage/json_format.h"
#include "quorvel/core/tunnel/tunnel_state.h"

namespace quorvel::core {

template <>
struct json::RecordFields<TunnelOffline> {
  static constexpr std::string_view kKind = "TunnelOffline";
  static constexpr std::tuple kFields{Field{"error", &TunnelOffline::error}};
};

template <>
struct json::RecordFields<TunnelConnecting> {
  static constexpr std::string_view kKind = "TunnelConnecting";
  static constexpr std::tuple kFields{Field{"attempt", &TunnelConnecting::attempt},
                                      Field{"lastFailure", &TunnelConnecting::lastFailure}};
};

template <>
struct json::RecordFields<TunnelOnline> {
  static constexpr std::string_view kKind = "TunnelOnline";
  static constexpr std::tuple kFields{Field{"host", &TunnelOnline::host}, Field{"port", &TunnelOnline::port},
                                      Field{"address", &TunnelOnline::address}};
};

template <>
struct json::RecordFields<TunnelRefused> {
  static constexpr std::string_view kKind = "TunnelRefused";
  static constexpr std::tuple kFields{Field{"reason", &TunnelRefused::reason}};
};

}  // namespace quorvel::core
