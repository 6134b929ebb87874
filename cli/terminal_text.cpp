#include "terminal_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "quorvel/protocol/utf8_text.h"

namespace quorvel::cli {
namespace {

// A code point of a two- or three-byte UTF-8 sequence, with the number of bytes it takes.
struct MultiByte {
  char32_t codePoint;
  std::size_t length;
};

// The two- or three-byte sequence that starts at text[at]; none for anything else (longer sequences hold no
// code point that is shown escaped).
std::optional<MultiByte> MultiByteAt(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead >= 0xC2 && lead <= 0xDF && at + 1 < text.size() && protocol::IsUtf8Continuation(byte(at + 1))) {
    return MultiByte{static_cast<char32_t>((lead & 0x1F) << 6 | (byte(at + 1) & 0x3F)), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && at + 2 < text.size() && protocol::IsUtf8Continuation(byte(at + 1)) &&
      protocol::IsUtf8Continuation(byte(at + 2))) {
    return MultiByte{static_cast<char32_t>((lead & 0x0F) << 12 | (byte(at + 1) & 0x3F) << 6 | (byte(at + 2) & 0x3F)),
                     3};
  }
  return std::nullopt;
}

// Code points beyond ASCII that a terminal acts on rather than shows: the C1 controls, and the bidirectional
// controls (the Arabic letter mark, the left-to-right and right-to-left marks, embeddings, overrides and
// isolates with their ends).
bool IsShownEscaped(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += fmt::format("\\x{:02x}", byte);
    } else if (const auto sequence = MultiByteAt(text, i); sequence && IsShownEscaped(sequence->codePoint)) {
      shown += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(sequence->codePoint));
      i += sequence->length - 1;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

}  // namespace quorvel::cli
