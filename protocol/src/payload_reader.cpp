/*
 * Reads fields off the front of a byte view and turns untrusted text into well-formed UTF-8.
 * Fixed-size and counted reads go through Take, which checks the length and moves rest_ forward,
 * so the order of calls decides which bytes a field gets. Both string readers take a length byte
 * first and differ only in whether malformed text is repaired or refused.
 */
#include "quorvel/protocol/payload_reader.h"

#include <algorithm>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/protocol_texts.h"

namespace quorvel::protocol {

// The check comes before rest_ moves, so a failed call consumes nothing. The result points into
// the payload and is not a copy.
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
  // High byte first: 0x01 0xBB gives 443.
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
  return SanitizeUtf8(Take(length));
}

std::string PayloadReader::ReadExactString() {
  std::size_t length = ReadByte();
  ByteView bytes = Take(length);
  // Comparing sizes alone is not enough: the cut-off sequence F0 90 80 is replaced by the three
  // bytes EF BF BD, which is just as long.
  std::string text = SanitizeUtf8(bytes);
  // Sanitizing changes nothing exactly when the bytes were well-formed.
  if (text.size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), text.begin(), [](std::uint8_t b, char c) {
        return b == static_cast<std::uint8_t>(c);
      })) {
    throw ProtocolException(std::string(texts::kInvalidUtf8));
  }
  return text;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or the length of the maximal
// ill-formed prefix negated (at least -1), following the Unicode table of well-formed sequences.
int ScanSequence(ByteView bytes, std::size_t i) {
  std::uint8_t lead = bytes[i];
  if (lead < 0x80) return 1;
  int length;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrower second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return -k;
    std::uint8_t c = bytes[i + k];
    std::uint8_t lo = k == 1 ? low : 0x80;
    std::uint8_t hi = k == 1 ? high : 0xBF;
    // Only the bytes before the bad one are given up. In E2 82 41 the result is -2, so 41 is
    // scanned afresh and kept as a letter.
    if (c < lo || c > hi) return -k;
  }
  return length;
}

}  // namespace

std::string SanitizeUtf8(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = ScanSequence(bytes, i);
    if (n > 0) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      text.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return text;
}

}  // namespace quorvel::protocol
