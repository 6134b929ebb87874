#pragma once
// Byte sequences and their two text codecs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Two lower-case digits per byte, no separators.
std::string ToHex(ByteView bytes);
// Two digits per byte in either case; odd length or a non-hex digit is a FormatError.
Bytes FromHex(std::string_view text);

// Standard base64 with padding.
std::string ToBase64(ByteView bytes);
// Strict standard base64: length a multiple of four, padding only at the end; anything else is a FormatError.
Bytes FromBase64(std::string_view text);

// Fills a buffer from the system's cryptographically secure random source.
Bytes SecureRandomBytes(std::size_t count);

// Compares every byte whatever the first difference; false when the lengths differ.
bool ConstantTimeEquals(ByteView a, ByteView b);

}  // namespace quorvel::protocol
