/*
 * Checks application settings against a rule per checked field and can put defaults in place of
 * the values that fail. FindInvalidSettings collects a record for each broken rule instead of
 * stopping at the first, and WithDefaultsFor takes that list to repair a copy. Both go through
 * JSON with the same options, so the field names recorded by one are the keys replaced by the
 * other.
 */
#include "quorvel/core/storage/app_settings.h"

#include "quorvel/core/storage/profile.h"
#include "quorvel/core/storage/record_text.h"

namespace quorvel::core {
namespace {

using json::JsonFileOptions;

template <typename Member>
void Check(std::vector<InvalidSetting>& invalid, const AppSettings& settings, Member AppSettings::*member, bool holds,
           std::string rule) {
  if (holds) return;
  static const AppSettings defaults;
  invalid.push_back({std::string(json::FieldNameOf(member)), json::ToJson<JsonFileOptions>(settings.*member),
                     std::move(rule), json::ToJson<JsonFileOptions>(defaults.*member)});
}

}  // namespace

std::string AppSettings::ToString() const { return RecordText("AppSettings", *this); }

std::string InvalidSetting::ToString() const {
  // Bytes that are not valid UTF-8 are replaced in the dump; the strict handler would throw while
  // the message is being built.
  return "setting " + field + ": expects " + rule + ", got " +
         value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::vector<InvalidSetting> FindInvalidSettings(const AppSettings& settings) {
  std::vector<InvalidSetting> invalid;
  // Both bounds are inclusive: kMaxCapacity passes, kMaxCapacity + 1 is reported.
  Check(invalid, settings, &AppSettings::capacity,
        settings.capacity >= AppSettings::kMinCapacity && settings.capacity <= AppSettings::kMaxCapacity,
        "a whole number from " + std::to_string(AppSettings::kMinCapacity) + " to " +
            std::to_string(AppSettings::kMaxCapacity));
  Check(invalid, settings, &AppSettings::theme, json::IsNamedMember(settings.theme),
        "one of " + json::EnumChoices<ThemeChoice>());
  // No id is valid, and testing for it first keeps the dereference from touching an empty
  // optional.
  Check(invalid, settings, &AppSettings::lastProfileId,
        !settings.lastProfileId || Profile::IsPlainId(*settings.lastProfileId),
        "a profile id (" + Profile::PlainIdRule() + ") or nothing");
  return invalid;
}

AppSettings WithDefaultsFor(const AppSettings& settings, const std::vector<InvalidSetting>& invalid) {
  json::Json fields = json::ToJson<JsonFileOptions>(settings);
  // Fields not listed keep their values; an empty list changes none.
  for (const auto& setting : invalid) fields[setting.field] = setting.defaultValue;
  return json::FromJson<JsonFileOptions, AppSettings>(fields);
}

}  // namespace quorvel::core
