/*
 * Decodes big-endian integers, byte runs and length-prefixed strings from the front of a payload
 * view, with Take checking the remaining length and moving rest_ forward for them.
 */
#include "quorvel/protocol/payload_reader.h"

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/protocol_texts.h"
#include "quorvel/protocol/utf8_text.h"

namespace quorvel::protocol {
namespace {

std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

// Throws before consuming anything. The result points into the payload, so it must not outlive
// that buffer.
ByteView PayloadReader::Take(std::size_t count) {
  if (rest_.size() < count) throw ProtocolException(std::string(texts::kPayloadTooShort));
  ByteView taken = rest_.first(count);
  rest_ = rest_.subspan(count);
  return taken;
}

Bytes PayloadReader::ReadBytes(std::size_t count) {
  ByteView taken = Take(count);
  return Bytes(taken.begin(), taken.end());
}

std::uint16_t PayloadReader::ReadUInt16() {
  ByteView b = Take(2);
  // High byte first: 0x01 0xBB gives 0x01 << 8 | 0xBB, which is 443.
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::int64_t PayloadReader::ReadInt64() {
  ByteView b = Take(8);
  std::uint64_t v = 0;
  for (auto byte : b) v = v << 8 | byte;
  return static_cast<std::int64_t>(v);
}

std::string PayloadReader::ReadString() {
  std::size_t length = ReadByte();
  return SanitizeUtf8(AsText(Take(length)));
}

std::string PayloadReader::ReadExactString() {
  std::size_t length = ReadByte();
  // The text is still a view here; it is copied only after it passes the check.
  const std::string_view text = AsText(Take(length));
  if (!IsValidUtf8(text)) throw ProtocolException(std::string(texts::kInvalidUtf8));
  return std::string(text);
}

}  // namespace quorvel::protocol
