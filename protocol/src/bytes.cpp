#include "quorvel/protocol/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet; '=' is one of them, so padding anywhere but at the
  // end is rejected.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

}  // namespace

std::string ToHex(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0F]);
  }
  return text;
}

Bytes FromHex(std::string_view text) {
  if (text.size() % 2 != 0) throw FormatError("hexadecimal text has an odd length");
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) throw FormatError("text is not hexadecimal");
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string ToBase64(ByteView bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text.push_back(kBase64Alphabet[v >> 18 & 63]);
    text.push_back(kBase64Alphabet[v >> 12 & 63]);
    text.push_back(kBase64Alphabet[v >> 6 & 63]);
    text.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes are left, placed at the top of the 24-bit group with zeros below. The single
  // byte 0x4D gives the indices 19 and 16, so "TQ==".
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text.push_back(kBase64Alphabet[v >> 18 & 63]);
    text.push_back(kBase64Alphabet[v >> 12 & 63]);
    text.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    text.push_back('=');
  }
  return text;
}

Bytes FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) throw FormatError("base64 text length is not a multiple of four");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    // The cast keeps characters above 127 from becoming negative indices where char is signed.
    int v = kBase64Table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw FormatError("text is not base64");
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
      bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
      bytes.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // Two characters left 12 bits in acc, of which the low four carry no data and must be zero, so
  // each value has a single spelling. "TQ==" gives 1232, and 1232 >> 4 is 0x4D; "TR==" gives 1233
  // and is refused.
  if (padding == 2) {
    if (acc & 0x0F) throw FormatError("text is not base64");
    bytes.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three characters left 18 bits: two bytes and two spare bits, which must be zero as well.
    if (acc & 0x03) throw FormatError("text is not base64");
    bytes.push_back(static_cast<std::uint8_t>(acc >> 10));
    bytes.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return bytes;
}

Bytes SecureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return bytes;
}

bool ConstantTimeEquals(ByteView a, ByteView b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::protocol
