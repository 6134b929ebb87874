#pragma once
// A version of dotted numbers ("1.4", "2.0.3.17"), ordered component by component.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::core {

class Version {
 public:
  static constexpr std::size_t kMinComponents = 2;
  static constexpr std::size_t kMaxComponents = 4;

  // 0.0
  constexpr Version() = default;
  // Throws std::invalid_argument for a negative component.
  Version(std::int32_t major, std::int32_t minor, std::int32_t build = 0, std::int32_t revision = 0);

  // Two to four components of decimal digits separated by dots, each within 32-bit range; anything else is
  // nothing. Leading zeros are allowed ("1.02" is 1.2).
  static std::optional<Version> Parse(std::string_view text);

  // The version of this build (the project's version in the build files): what every program of ours reports,
  // sends to the relay and stamps its unpacked runtime with.
  static const Version& OfThisBuild();

  std::int32_t Major() const { return components_[0]; }
  std::int32_t Minor() const { return components_[1]; }
  std::int32_t Build() const { return components_[2]; }
  std::int32_t Revision() const { return components_[3]; }

  // Components that were not written count as 0, so "1.2" and "1.2.0" are the same version: a release
  // written one way is not offered to an application that writes its own version the other way.
  friend bool operator==(const Version& a, const Version& b) { return a.components_ == b.components_; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return a.components_ <=> b.components_;
  }

  // The components as written (at least two): "1.4", "2.0.3".
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const Version& v) { return os << v.ToString(); }

 private:
  std::array<std::int32_t, kMaxComponents> components_{};
  std::size_t written_ = kMinComponents;
};

}  // namespace quorvel::core
