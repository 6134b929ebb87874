#include "quorvel/android/java_text.h"

#include "quorvel/protocol/utf8_text.h"

namespace quorvel::android {
namespace {

void AppendUtf16(std::u16string& units, char32_t point) {
  if (point >= 0x10000) {
    point -= 0x10000;
    units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
  } else {
    units.push_back(static_cast<char16_t>(point));
  }
}

void AppendUtf8(std::string& bytes, char32_t point) {
  if (point < 0x80) {
    bytes.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    bytes.push_back(static_cast<char>(0xC0 | (point >> 6)));
    bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    bytes.push_back(static_cast<char>(0xE0 | (point >> 12)));
    bytes.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    bytes.push_back(static_cast<char>(0xF0 | (point >> 18)));
    bytes.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    bytes.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
  // Mended first, the text is well-formed: each lead byte tells the length of its character.
  const std::string wellFormed = protocol::SanitizeUtf8(text);
  std::u16string units;
  units.reserve(wellFormed.size());
  for (std::size_t i = 0; i < wellFormed.size();) {
    const auto lead = static_cast<unsigned char>(wellFormed[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(wellFormed[i + k]) & 0x3F);
    }
    AppendUtf16(units, point);
    i += length;
  }
  return units;
}

std::string Utf8FromUtf16(std::u16string_view units) {
  std::string bytes;
  bytes.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t point = units[i];
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = 0xFFFD;  // a surrogate without its pair
    }
    AppendUtf8(bytes, point);
  }
  return bytes;
}

}  // namespace quorvel::android
