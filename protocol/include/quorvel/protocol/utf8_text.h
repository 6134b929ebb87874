#pragma once
// UTF-8 as every Quorvel program checks and mends it. A malformed sequence becomes one U+FFFD per maximal ill-formed
// subpart (the practice the Unicode standard recommends, and the one the JSON library follows when it writes): a
// truncated character is one U+FFFD, a stray continuation byte or a byte that never begins a character is one each.
// Overlong forms, surrogates and code points beyond U+10FFFF are malformed.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::protocol {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Every byte below 0x80 (looked at eight at a time).
bool IsAscii(std::string_view text);
bool IsValidUtf8(std::string_view text);
// `text` with every malformed sequence replaced as above; well-formed text comes back unchanged.
std::string SanitizeUtf8(std::string_view text);

// A byte that continues a character rather than beginning one.
inline bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace quorvel::protocol
