#pragma once
// The built-in texts of the application in its two languages, and the words of generated profile names.
// Every key exists in both tables.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::core {

using TextTable = std::unordered_map<std::string, std::string>;

struct NameWords {
  static constexpr std::size_t kCount = 10;
  std::array<std::string_view, kCount> first;
  std::array<std::string_view, kCount> second;
};

class StringTables {
 public:
  static constexpr std::string_view kDefaultLanguage = "en";
  static constexpr std::string_view kSecondLanguage = "es";

  static const TextTable& DefaultTexts();
  static const TextTable& SecondTexts();
  // The name words of each language code.
  static const std::map<std::string, NameWords, std::less<>>& Names();
};

}  // namespace quorvel::core
