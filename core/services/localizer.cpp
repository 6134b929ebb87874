/*
 * Chooses a language from a culture name and looks texts up in it, falling back to the default
 * language. current_ points at a key inside languages_, so switching the language is one atomic
 * store of a pointer. The constructor makes sure that the default language has a table, which the
 * unchecked lookups rely on.
 */
#include "quorvel/core/services/localizer.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvel::core {
namespace {

const std::string* Lookup(const TextTable& table, std::string_view key) {
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

Localizer::Localizer(Languages languages, std::string defaultLanguage, std::string_view culture)
    : languages_(std::move(languages)), defaultLanguage_(std::move(defaultLanguage)) {
  if (!languages_.contains(defaultLanguage_)) throw std::invalid_argument("no table for the default language");
  current_.store(&LanguageKey(ResolveLanguage(culture)));
}

Localizer& Localizer::Shared() {
  static Localizer shared = [] {
    Languages languages{{std::string(StringTables::kDefaultLanguage), StringTables::DefaultTexts()},
                        {std::string(StringTables::kSecondLanguage), StringTables::SecondTexts()}};
    return Localizer(std::move(languages), std::string(StringTables::kDefaultLanguage), SystemCulture());
  }();
  return shared;
}

std::string Localizer::SystemCulture() {
  // The first variable with a value wins; one that is set but empty counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

void Localizer::SetCulture(std::string_view culture) {
  current_.store(&LanguageKey(ResolveLanguage(culture)), std::memory_order_release);
}

std::string Localizer::ResolveLanguage(std::string_view culture) const {
  std::string code;
  // Collects the leading ASCII letters in lower case: "de_DE.UTF-8" gives "de", "C" gives "c".
  // Anything but a two-letter code with a table ends as the default language.
  for (char c : culture) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') break;
    code.push_back(c);
  }
  return code.size() == 2 && languages_.contains(code) ? code : defaultLanguage_;
}

std::string Localizer::Translate(std::string_view key) const {
  if (const auto* text = Lookup(languages_.find(CurrentLanguage())->second, key)) return *text;
  if (const auto* text = Lookup(languages_.find(defaultLanguage_)->second, key)) return *text;
  // A key without a text in either table comes back as it is.
  return std::string(key);
}

std::string Localizer::PickLocalized(const std::map<std::string, std::string>& texts) const {
  if (auto it = texts.find(std::string(CurrentLanguage())); it != texts.end()) return it->second;
  if (auto it = texts.find(defaultLanguage_); it != texts.end()) return it->second;
  // With neither language present, the first text in key order is taken.
  return texts.empty() ? std::string() : texts.begin()->second;
}

const std::string& Localizer::LanguageKey(std::string_view code) const { return languages_.find(code)->first; }

}  // namespace quorvel::core
