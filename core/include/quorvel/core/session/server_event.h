#pragma once
// An event line of the hosted server: JsonLineCodec's marker followed by one line of JSON with these members.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

struct ServerEvent {
  std::string kind;                               // contract::kLoadingKind, kReadyKind or kNamesKind
  std::optional<std::string> text;                // ready: the title
  std::optional<std::int32_t> numberA;            // the server's own; unused here
  std::optional<std::int32_t> numberB;            // ready: the capacity
  std::optional<std::vector<std::string>> names;  // names: everyone present
  std::optional<double> progress;                 // loading: a fraction of 1

  friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};

template <>
struct json::RecordFields<ServerEvent> {
  static constexpr std::tuple kFields{
      Field{"kind", &ServerEvent::kind},       Field{"text", &ServerEvent::text},
      Field{"numberA", &ServerEvent::numberA}, Field{"numberB", &ServerEvent::numberB},
      Field{"names", &ServerEvent::names},     Field{"progress", &ServerEvent::progress}};
};

}  // namespace quorvel::core
