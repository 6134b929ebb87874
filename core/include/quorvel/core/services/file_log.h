#pragma once
// The process's diagnostic log: one append-only text file, one line per entry, started afresh when it has
// grown past kSizeCap. Logging never disturbs the caller: every failure inside it is swallowed, and until a
// path is set it does nothing.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

namespace quorvel::core {

class FileLog {
 public:
  // A file longer than this is deleted before the next entry; a file of exactly this size is appended to.
  static constexpr std::uintmax_t kSizeCap = 512 * 1024;
  // Between the time and the message.
  static constexpr char kSeparator = ' ';
  // Between the message and the error in the error form.
  static constexpr std::string_view kErrorSeparator = ": ";

  // The empty path (the initial state) turns logging off.
  static void SetPath(std::filesystem::path path) noexcept;
  static std::filesystem::path Path();

  // "2026-12-14 12:17:43.123 message": UTC time, separator, message, line feed, in one append.
  static void Write(std::string_view message) noexcept;
  // The message, kErrorSeparator and the error's text form (its type and message, then any nested errors).
  static void Write(std::string_view message, const std::exception& error) noexcept;
  static void Write(std::string_view message, const std::exception_ptr& error) noexcept;
};

// The text form of an error: "quorvel::protocol::FormatError: text is not hexadecimal", followed by
// " <- " and the text form of each nested error (std::throw_with_nested).
std::string ErrorText(const std::exception& error);

}  // namespace quorvel::core
