#pragma once
// Every text the user sees, looked up by key in the language chosen at start-up, falling back to the default
// language and then to the key itself (so that a missing key shows as such).
#include <fmt/format.h>
#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "quorvel/core/services/string_tables.h"

namespace quorvel::core {

class Localizer {
 public:
  using Languages = std::map<std::string, TextTable, std::less<>>;

  // `languages` must hold `defaultLanguage`. The current language starts as ResolveLanguage(culture).
  Localizer(Languages languages, std::string defaultLanguage, std::string_view culture = {});
  Localizer(const Localizer&) = delete;
  Localizer& operator=(const Localizer&) = delete;

  // The process's localizer: the built-in tables, in the language of the system culture.
  static Localizer& Shared();
  // The user-interface culture of this process: LC_ALL, LC_MESSAGES or LANG, the first that is set.
  static std::string SystemCulture();

  std::string_view CurrentLanguage() const { return *current_.load(std::memory_order_acquire); }
  std::string_view DefaultLanguage() const { return defaultLanguage_; }
  // Sets the current language to ResolveLanguage(culture).
  void SetCulture(std::string_view culture);

  // The culture's two-letter language code ("es" for "es_ES.UTF-8" or "es-MX") when there is a table for it,
  // else the default language.
  std::string ResolveLanguage(std::string_view culture) const;

  std::string Translate(std::string_view key) const;

  // The text of `key` with {0} replaced by the argument; the text unchanged when it is not a valid pattern.
  template <typename Argument>
  std::string Format(std::string_view key, const Argument& argument) const {
    const std::string pattern = Translate(key);
    try {
      return fmt::format(fmt::runtime(pattern), argument);
    } catch (const fmt::format_error&) {
      return pattern;
    }
  }

  // The entry for the current language, else for the default language, else the first entry, else "".
  std::string PickLocalized(const std::map<std::string, std::string>& texts) const;

 private:
  const std::string& LanguageKey(std::string_view code) const;

  Languages languages_;
  std::string defaultLanguage_;
  // Points at a key of languages_, which never changes after construction.
  std::atomic<const std::string*> current_;
};

}  // namespace quorvel::core
