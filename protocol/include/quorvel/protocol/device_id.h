#pragma once
#include <functional>
#include <string_view>

#include "quorvel/protocol/opaque_bytes.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::protocol {

// The public identifier of a device: 16 random bytes, made once and kept.
class DeviceId : public OpaqueBytes<DeviceId> {
 public:
  static constexpr std::size_t kLength = wire::kDeviceIdLength;
  using OpaqueBytes::OpaqueBytes;
  // Hexadecimal text in either case, any even length; anything else is a FormatError.
  static DeviceId Parse(std::string_view text) { return DeviceId(FromHex(text)); }
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

}  // namespace quorvel::protocol

template <>
struct std::hash<quorvel::protocol::DeviceId> {
  std::size_t operator()(const quorvel::protocol::DeviceId& id) const noexcept {
    return id.View().size() >= 4 ? static_cast<std::size_t>(static_cast<std::uint32_t>(id.HashCode())) : 0;
  }
};
