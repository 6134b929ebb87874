#include "quorvel/protocol/utf8_text.h"

#include <cstdint>
#include <cstring>

namespace quorvel::protocol {
namespace {

// The UTF-8 sequence at the start of `text`: its length and whether it is well-formed. A malformed one has the
// length of its longest prefix that could still have begun a character (at least 1), which becomes one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence Examine(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {i, false};
    const unsigned char b = byte(i);
    const bool fits = i == 1 ? (b >= low && b <= high) : IsUtf8Continuation(b);
    if (!fits) return {i, false};
  }
  return {length, true};
}

// The length of the leading run of ASCII bytes, looked at eight at a time.
std::size_t AsciiPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsAscii(std::string_view text) { return AsciiPrefix(text) == text.size(); }

bool IsValidUtf8(std::string_view text) {
  std::size_t i = AsciiPrefix(text);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto sequence = Examine(text.substr(i));
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string sanitized;
  sanitized.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sequence = Examine(text.substr(i));
    if (sequence.valid)
      sanitized.append(text.substr(i, sequence.length));
    else
      sanitized += kReplacementCharacter;
    i += sequence.length;
  }
  return sanitized;
}

}  // namespace quorvel::protocol
