#pragma once
#include <functional>

#include "quorvel/protocol/opaque_bytes.h"

namespace quorvel::protocol {

// Names one relayed stream: issued by the relay in OpenStream, returned unchanged in AttachStream.
class StreamToken : public OpaqueBytes<StreamToken> {
 public:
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
