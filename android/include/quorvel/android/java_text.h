#pragma once
// Texts as they cross to Java: UTF-8 on our side, UTF-16 on Java's (not JNI's modified UTF-8). Malformed UTF-8 is
// mended as every other Quorvel text is (quorvel/protocol/utf8_text.h), so a phone shows the same U+FFFD that a log
// or the desktop shows; a surrogate without its pair becomes U+FFFD on the way back.
#include <string>
#include <string_view>

namespace quorvel::android {

std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace quorvel::android
