#pragma once
#include <functional>

#include "quorvel/protocol/opaque_bytes.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::protocol {

// Names one relayed stream: issued by the relay in OpenStream, returned unchanged in AttachStream.
class StreamToken : public OpaqueBytes<StreamToken> {
 public:
  static constexpr std::size_t kLength = wire::kTokenLength;
  using OpaqueBytes::OpaqueBytes;
  friend bool operator==(const StreamToken&, const StreamToken&) = default;
};

}  // namespace quorvel::protocol

template <>
struct std::hash<quorvel::protocol::StreamToken> {
  std::size_t operator()(const quorvel::protocol::StreamToken& token) const noexcept {
    return token.View().size() >= 4 ? static_cast<std::size_t>(static_cast<std::uint32_t>(token.HashCode())) : 0;
  }
};
