#pragma once
// The JSON form of a ServerState: {"kind": "ServerRunning", "title": ..., "capacity": ..., "names": [...]}, one kind
// name and the fields of that kind (json_format.h).
#include "quorvel/core/session/server_state.h"
#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

template <>
struct json::RecordFields<ServerStopped> {
  static constexpr std::string_view kKind = "ServerStopped";
  static constexpr std::tuple<> kFields{};
};

template <>
struct json::RecordFields<ServerStarting> {
  static constexpr std::string_view kKind = "ServerStarting";
  static constexpr std::tuple<> kFields{};
};

template <>
struct json::RecordFields<ServerLoading> {
  static constexpr std::string_view kKind = "ServerLoading";
  static constexpr std::tuple kFields{Field{"progress", &ServerLoading::progress}};
};

template <>
struct json::RecordFields<ServerRunning> {
  static constexpr std::string_view kKind = "ServerRunning";
  static constexpr std::tuple kFields{Field{"title", &ServerRunning::title},
                                      Field{"capacity", &ServerRunning::capacity},
                                      Field{"names", &ServerRunning::names}};
};

template <>
struct json::RecordFields<ServerStopping> {
  static constexpr std::string_view kKind = "ServerStopping";
  static constexpr std::tuple<> kFields{};
};

template <>
struct json::RecordFields<ServerExited> {
  static constexpr std::string_view kKind = "ServerExited";
  static constexpr std::tuple kFields{Field{"exitCode", &ServerExited::exitCode}};
};

}  // namespace quorvel::core
