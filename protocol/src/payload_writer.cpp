/*
 * Appends fields to a growing buffer, integers high byte first and text behind a one-byte length,
 * in the form PayloadReader reads back.
 */
#include "quorvel/protocol/payload_writer.h"

#include <string>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/protocol_texts.h"

namespace quorvel::protocol {

void PayloadWriter::WriteUInt16(std::uint16_t value) {
  buffer_.push_back(static_cast<std::uint8_t>(value >> 8));
  buffer_.push_back(static_cast<std::uint8_t>(value));
}

void PayloadWriter::WriteInt64(std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) buffer_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PayloadWriter::WriteString(std::string_view text) {
  // Checked before anything is appended, so refused text leaves the buffer unchanged. The limit
  // counts bytes, not characters.
  if (text.size() > wire::kMaxTextLength) throw ProtocolException(std::string(texts::kTextTooLong));
  buffer_.push_back(static_cast<std::uint8_t>(text.size()));
  buffer_.insert(buffer_.end(), text.begin(), text.end());
}

}  // namespace quorvel::protocol
