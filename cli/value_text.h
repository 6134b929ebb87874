#pragma once
// Values typed on the command line, read exactly as the same value would be read from a file: the text becomes
// the JSON the file would hold, and the file rules decide (ranges, enumeration names in any letter case or
// their numbers). Errors are invalid_argument with a message for the user.
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::cli {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
core::json::Json TextToJson(std::string_view text) {
  using core::json::Json;
  if constexpr (IsOptional<T>::value) {
    // The empty text clears an optional value.
    return text.empty() ? Json(nullptr) : TextToJson<typename T::value_type>(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("expects true or false, got '" + std::string(text) + "'");
  } else if constexpr (std::is_integral_v<T>) {
    if (auto number = WholeNumber(text)) return *number;
    throw std::invalid_argument("expects a whole number, got '" + std::string(text) + "'");
  } else if constexpr (std::is_enum_v<T>) {
    if (auto number = WholeNumber(text)) return *number;
    return std::string(text);
  } else {
    return std::string(text);
  }
}

}  // namespace detail

template <typename T>
T ParseValueText(std::string_view text) {
  const auto json = detail::TextToJson<T>(text);
  try {
    return core::json::FromJson<core::json::JsonFileOptions, T>(json);
  } catch (const core::json::JsonError& e) {
    // The library's message carries an internal prefix ("[json.exception.type_error.302] ").
    std::string message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    throw std::invalid_argument(message);
  }
}

using core::json::EnumChoices;

}  // namespace quorvel::cli
