#pragma once
// The user's settings, one record kept in the settings file.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

enum class ThemeChoice : std::int32_t { kSystem = 0, kLight = 1, kDark = 2 };

template <>
struct json::EnumNames<ThemeChoice> {
  static constexpr std::array kNames{std::pair{ThemeChoice::kSystem, "system"},
                                     std::pair{ThemeChoice::kLight, "light"}, std::pair{ThemeChoice::kDark, "dark"}};
};

// Values are carried as stored, also outside what the settings screen offers (a capacity of -5): whoever uses
// a value bounds it for its own purpose.
struct AppSettings {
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

}  // namespace quorvel::core
