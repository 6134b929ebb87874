#pragma once
// A profile: one server the user can host, kept as one JSON file; and its entry, the profile with the facts
// about its data file.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "quorvel/core/storage/json_format.h"
#include "quorvel/core/timestamp.h"

namespace quorvel::core {

// Any 32-bit value is carried; the named members are the choices offered to the user. The names are part of
// the profile file format.
enum class ProfileOptionA : std::int32_t { kSmall = 1, kMedium = 2, kLarge = 3 };
enum class ProfileOptionB : std::int32_t { kClassic = 0, kExpert = 1, kCreative = 3 };
enum class ProfileOptionC : std::int32_t { kMixed = 0, kNorth = 1, kSouth = 2 };

template <>
struct json::EnumNames<ProfileOptionA> {
  static constexpr std::array kNames{std::pair{ProfileOptionA::kSmall, "small"},
                                     std::pair{ProfileOptionA::kMedium, "medium"},
                                     std::pair{ProfileOptionA::kLarge, "large"}};
};
template <>
struct json::EnumNames<ProfileOptionB> {
  static constexpr std::array kNames{std::pair{ProfileOptionB::kClassic, "classic"},
                                     std::pair{ProfileOptionB::kExpert, "expert"},
                                     std::pair{ProfileOptionB::kCreative, "creative"}};
};
template <>
struct json::EnumNames<ProfileOptionC> {
  static constexpr std::array kNames{std::pair{ProfileOptionC::kMixed, "mixed"},
                                     std::pair{ProfileOptionC::kNorth, "north"},
                                     std::pair{ProfileOptionC::kSouth, "south"}};
};

struct Profile {
  std::string id;
  std::string name;
  ProfileOptionA optionA = ProfileOptionA::kSmall;
  ProfileOptionB optionB = ProfileOptionB::kClassic;
  ProfileOptionC optionC = ProfileOptionC::kMixed;
  std::string extraArgument;
  Timestamp createdAt{};
  std::optional<Timestamp> lastUsedAt;
  // The members of the profile's file that this version does not know (a newer version's), kept as they are
  // and written back; null when there are none.
  json::Json unknownFields;

  // A new profile: a fresh random id (kIdLength lower-case hexadecimal digits), created now, defaults elsewhere.
  static constexpr std::size_t kIdLength = 12;
  static Profile New();

  // An id names the profile's files, so only a plain id is used: 1 to kMaxIdLength ASCII letters, digits, '-'
  // and '_'. That is every id this program makes, and nothing that could leave the profiles directory.
  static constexpr std::size_t kMaxIdLength = 64;
  static bool IsPlainId(std::string_view id);
  // The rule in words, for messages.
  static std::string PlainIdRule();

  Profile WithLastUsedAt(std::optional<Timestamp> time) const {
    Profile copy = *this;
    copy.lastUsedAt = time;
    return copy;
  }

  friend bool operator==(const Profile&, const Profile&) = default;
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const Profile& v) { return os << v.ToString(); }
};

template <>
struct json::RecordFields<Profile> {
  static constexpr std::tuple kFields{Field{"id", &Profile::id},
                                      Field{"name", &Profile::name},
                                      Field{"optionA", &Profile::optionA},
                                      Field{"optionB", &Profile::optionB},
                                      Field{"optionC", &Profile::optionC},
                                      Field{"extraArgument", &Profile::extraArgument},
                                      Field{"createdAt", &Profile::createdAt},
                                      Field{"lastUsedAt", &Profile::lastUsedAt}};
  static constexpr auto kUnknownFields = &Profile::unknownFields;
};

struct ProfileEntry {
  Profile profile;
  std::string dataFilePath;
  bool dataFileExists = false;
  std::int64_t dataFileSize = 0;

  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const ProfileEntry& v) { return os << v.ToString(); }
};

template <>
struct json::RecordFields<ProfileEntry> {
  static constexpr std::tuple kFields{
      Field{"profile", &ProfileEntry::profile}, Field{"dataFilePath", &ProfileEntry::dataFilePath},
      Field{"dataFileExists", &ProfileEntry::dataFileExists}, Field{"dataFileSize", &ProfileEntry::dataFileSize}};
};

}  // namespace quorvel::core
