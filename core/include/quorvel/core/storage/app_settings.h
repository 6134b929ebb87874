#pragma once
// The user's settings, one record kept in the settings file.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

enum class ThemeChoice : std::int32_t { kSystem = 0, kLight = 1, kDark = 2 };

template <>
struct json::EnumNames<ThemeChoice> {
  static constexpr std::array kNames{std::pair{ThemeChoice::kSystem, "system"}, std::pair{ThemeChoice::kLight, "light"},
                                     std::pair{ThemeChoice::kDark, "dark"}};
};

// A value that a field may not hold (FindInvalidSettings) is refused when it is set, and replaced by the field's
// default when a hand-edited file holds it, so that no start hands the server a value it refuses.
struct AppSettings {
  // The capacities the settings screen offers, and the only ones used.
  static constexpr std::int32_t kMinCapacity = 1;
  static constexpr std::int32_t kMaxCapacity = 32;

  std::int32_t capacity = 8;
  std::string serverText;
  std::optional<std::string> lastProfileId;
  bool autoRestart = true;
  bool resumeOnStartup = false;
  bool keepAwake = true;
  // Stored and carried along; nothing reads it yet.
  bool flagC = true;
  std::int32_t timingValue = 10;
  ThemeChoice theme = ThemeChoice::kSystem;
  bool soundEffects = true;
  // The relay to use as host:port#pin; empty for the built-in relay. A file from before this field loads it empty.
  std::string relay;
  // The members of the settings file that this version does not know (a newer version's), kept as they are and
  // written back; null when there are none.
  json::Json unknownFields;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const AppSettings& v) { return os << v.ToString(); }
};

template <>
struct json::RecordFields<AppSettings> {
  static constexpr std::tuple kFields{Field{"capacity", &AppSettings::capacity},
                                      Field{"serverText", &AppSettings::serverText},
                                      Field{"lastProfileId", &AppSettings::lastProfileId},
                                      Field{"autoRestart", &AppSettings::autoRestart},
                                      Field{"resumeOnStartup", &AppSettings::resumeOnStartup},
                                      Field{"keepAwake", &AppSettings::keepAwake},
                                      Field{"flagC", &AppSettings::flagC},
                                      Field{"timingValue", &AppSettings::timingValue},
                                      Field{"theme", &AppSettings::theme},
                                      Field{"soundEffects", &AppSettings::soundEffects},
                                      Field{"relay", &AppSettings::relay}};
  static constexpr auto kUnknownFields = &AppSettings::unknownFields;
};

// A field whose value cannot be used: its name in the file, the value, what it may hold, and its default.
struct InvalidSetting {
  std::string field;
  json::Json value;
  std::string rule;
  json::Json defaultValue;
  friend bool operator==(const InvalidSetting&, const InvalidSetting&) = default;
  // "setting capacity: expects a whole number from 1 to 32, got 0"
  std::string ToString() const;
};

// The fields of `settings` whose values cannot be used: a capacity outside kMinCapacity..kMaxCapacity, a theme
// that is not one of the choices, a last profile id that is not a plain profile id.
std::vector<InvalidSetting> FindInvalidSettings(const AppSettings& settings);

// `settings` with each field of `invalid` back at its default.
AppSettings WithDefaultsFor(const AppSettings& settings, const std::vector<InvalidSetting>& invalid);

}  // namespace quorvel::core
