#pragma once
#include <cstdint>
#include <string>

#include "quorvel/protocol/bytes.h"

namespace quorvel::protocol {

// A cursor that consumes a payload from the front; asking for more than remains is a ProtocolException.
class PayloadReader {
 public:
  explicit PayloadReader(ByteView payload) : rest_(payload) {}

  ByteView Take(std::size_t count);
  std::uint8_t ReadByte() { return Take(1)[0]; }
  Bytes ReadBytes(std::size_t count);
  std::uint16_t ReadUInt16();
  std::int64_t ReadInt64();
  // A length byte then that many bytes of UTF-8; malformed sequences become U+FFFD (utf8_text.h).
  std::string ReadString();
  // The same, but malformed UTF-8 is a ProtocolException.
  std::string ReadExactString();

  std::size_t Remaining() const { return rest_.size(); }

 private:
  ByteView rest_;
};

}  // namespace quorvel::protocol
