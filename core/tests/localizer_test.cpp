/*
 * Checks how a culture string is reduced to one of the loaded languages, and how a lookup then
 * falls back from the current language to the default one and finally to the key itself. The
 * Localizer tests work on two tiny tables built by MakeLocalizer, so their results do not depend
 * on the shipped texts. The remaining tests use the real StringTables: the two languages must hold
 * the same keys, and generated names must draw on the words of the localizer's current language.
 */
#include "quorvel/core/services/localizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvel/core/services/name_generator.h"
#include "quorvel/core/storage/profile.h"

namespace quorvel::core {
namespace {

Localizer MakeLocalizer(std::string_view culture) {
  Localizer::Languages languages{{"en", {{"hello", "Hello"}, {"only_default", "Default"}, {"count", "{0} online"}}},
                                 {"es", {{"hello", "Hola"}, {"count", "{0} en línea"}}}};
  return Localizer(std::move(languages), "en", culture);
}

TEST(Localizer, ResolvesTheTwoLetterLanguageOfACulture) {
  const auto localizer = MakeLocalizer("");
  EXPECT_EQ(localizer.ResolveLanguage("es_ES.UTF-8"), "es");
  EXPECT_EQ(localizer.ResolveLanguage("es-MX"), "es");
  EXPECT_EQ(localizer.ResolveLanguage("ES"), "es");
  EXPECT_EQ(localizer.ResolveLanguage("fr_FR"), "en");
  EXPECT_EQ(localizer.ResolveLanguage("C.UTF-8"), "en");
  // The language part must match as a whole: "esp" is not cut down to "es".
  EXPECT_EQ(localizer.ResolveLanguage("esp"), "en");
  EXPECT_EQ(localizer.ResolveLanguage(""), "en");
}

TEST(Localizer, TranslatesInTheCurrentLanguage) {
  EXPECT_EQ(MakeLocalizer("es_ES").Translate("hello"), "Hola");
  EXPECT_EQ(MakeLocalizer("en_US").Translate("hello"), "Hello");
}

TEST(Localizer, AKeyMissingInTheSecondLanguageFallsBackToTheDefaultText) {
  EXPECT_EQ(MakeLocalizer("es").Translate("only_default"), "Default");
}

TEST(Localizer, AnUnsupportedLanguageUsesTheDefaultTable) {
  const auto localizer = MakeLocalizer("de_DE");
  EXPECT_EQ(localizer.CurrentLanguage(), "en");
  EXPECT_EQ(localizer.Translate("hello"), "Hello");
}

TEST(Localizer, AnUnknownKeyIsReturnedUnchanged) {
  EXPECT_EQ(MakeLocalizer("es").Translate("no_such_key"), "no_such_key");
}

TEST(Localizer, FormatsWithOneArgument) {
  EXPECT_EQ(MakeLocalizer("es").Format("count", 3), "3 en línea");
  EXPECT_EQ(MakeLocalizer("en").Format("hello", 3), "Hello");
  // No table has this key, so the key itself becomes the pattern, and its unclosed brace must come
  // back as it is.
  EXPECT_EQ(MakeLocalizer("en").Format("{broken", 3), "{broken");
}

TEST(Localizer, PicksTheBestLocalizedEntry) {
  const auto localizer = MakeLocalizer("es");
  EXPECT_EQ(localizer.PickLocalized({{"en", "Notes"}, {"es", "Notas"}}), "Notas");
  // The order is current language, then default, then whatever entry there is, and an empty text
  // for no entries.
  EXPECT_EQ(localizer.PickLocalized({{"en", "Notes"}, {"fr", "Remarques"}}), "Notes");
  EXPECT_EQ(localizer.PickLocalized({{"fr", "Remarques"}}), "Remarques");
  EXPECT_EQ(localizer.PickLocalized({}), "");
}

TEST(Localizer, SettingTheCultureChangesTheLanguage) {
  auto localizer = MakeLocalizer("en");
  localizer.SetCulture("es_AR.UTF-8");
  EXPECT_EQ(localizer.CurrentLanguage(), "es");
}

TEST(StringTables, EveryKeyExistsInBothLanguages) {
  const auto& first = StringTables::DefaultTexts();
  const auto& second = StringTables::SecondTexts();
  EXPECT_EQ(first.size(), second.size());
  // Equal sizes alone would miss a key swapped for another, so both directions are compared.
  for (const auto& [key, text] : first) EXPECT_TRUE(second.contains(key)) << key;
  for (const auto& [key, text] : second) EXPECT_TRUE(first.contains(key)) << key;
}

TEST(StringTables, TheOptionKeysAreTheLowerCaseMemberNames) {
  for (const auto& [value, name] : json::EnumNames<ProfileOptionB>::kNames) {
    EXPECT_TRUE(StringTables::DefaultTexts().contains(name)) << name;
  }
}

TEST(NameGenerator, MakesTwoWordsOfTheCurrentLanguage) {
  // "ja_JP" has no table here, so its names must use the "en" words.
  for (const char* culture : {"en_GB", "es_ES", "ja_JP"}) {
    const Localizer localizer(
        Localizer::Languages{{"en", StringTables::DefaultTexts()}, {"es", StringTables::SecondTexts()}}, "en", culture);
    const NameWords& words = StringTables::Names().find(localizer.CurrentLanguage())->second;
    for (int i = 0; i < 50; ++i) {
      const std::string name = NameGenerator::Generate(localizer);
      const auto space = name.find(NameGenerator::kSeparator);
      ASSERT_NE(space, std::string::npos) << name;
      EXPECT_NE(std::find(words.first.begin(), words.first.end(), name.substr(0, space)), words.first.end()) << name;
      // Skipping one position after the space assumes a separator of one character.
      EXPECT_NE(std::find(words.second.begin(), words.second.end(), name.substr(space + 1)), words.second.end())
          << name;
    }
  }
}

}  // namespace
}  // namespace quorvel::core
