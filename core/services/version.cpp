#include "quorvel/core/services/version.h"

#include <charconv>
#include <stdexcept>

namespace quorvel::core {

Version::Version(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision)
    : components_{major, minor, build, revision},
      written_(revision != 0 ? 4
               : build != 0  ? 3
                             : 2) {
  for (const std::int32_t component : components_) {
    if (component < 0) throw std::invalid_argument("a version component cannot be negative");
  }
}

std::optional<Version> Version::Parse(std::string_view text) {
  Version version;
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // An empty part refuses "", "1..2" and the trailing dot of "1.2.".
    if (count == kMaxComponents || part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;  // no signs, no spaces
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A component above 2147483647 does not fit and makes the whole text invalid.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    version.components_[count++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count < kMinComponents) return std::nullopt;
  version.written_ = count;
  return version;
}

const Version& Version::OfThisBuild() {
  static const Version version = *Parse(QUORVEL_VERSION);
  return version;
}

std::string Version::ToString() const {
  std::string text = std::to_string(components_[0]);
  for (std::size_t i = 1; i < written_; ++i) {
    text += '.';
    text += std::to_string(components_[i]);
  }
  return text;
}

}  // namespace quorvel::core
