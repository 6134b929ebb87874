#pragma once
#include <cstdint>
#include <string_view>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::protocol {

// Appends payload fields: fixed-width big-endian integers, raw bytes, and short texts (a length byte then UTF-8).
class PayloadWriter {
 public:
  void WriteByte(std::uint8_t value) { buffer_.push_back(value); }
  void WriteBytes(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  void WriteUInt16(std::uint16_t value);
  void WriteInt64(std::int64_t value);
  // Texts are UTF-8 already; more than 255 bytes is a ProtocolException and appends nothing.
  void WriteString(std::string_view text);

  ByteView WrittenBytes() const { return buffer_; }
  Bytes Take() && { return std::move(buffer_); }

 private:
  Bytes buffer_;
};

}  // namespace quorvel::protocol
