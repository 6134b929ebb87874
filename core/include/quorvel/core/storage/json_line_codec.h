#pragma once
// Marked JSON lines: the way the hosted server reports events among its ordinary console output. A line is
// the marker immediately followed by one line of JSON (JsonLineOptions); any text may come before the marker.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

class JsonLineCodec {
 public:
  static constexpr std::string_view kMarker = "@@quorvel:";

  template <typename T>
  static std::string Encode(const T& value) {
    return std::string(kMarker) + json::Serialize<json::JsonLineOptions>(value);
  }

  // Nothing for a line without the marker, for JSON after it that does not decode, and for the JSON null.
  // Never raises: whatever does not decode is ordinary console text.
  template <typename T>
  static std::optional<T> TryDecode(std::string_view line) noexcept {
    const auto at = line.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    try {
      return json::Deserialize<json::JsonLineOptions, T>(line.substr(at + kMarker.size()));
    } catch (...) {
      return std::nullopt;
    }
  }
};

}  // namespace quorvel::core
