#pragma once
// How records become JSON and back. A record describes its fields once (RecordFields) and an enumeration its
// member names once (EnumNames); a closed set of kinds (a std::variant of records that each name their kind in
// RecordFields) is one object whose "kind" member names the kind, followed by that kind's fields. The two option
// policies decide everything else:
//
//   JsonFileOptions  files:       case-insensitive names on read, indented, nulls written,
//                                 enumerations as camelCase names (integers accepted on read)
//   JsonLineOptions  event lines: exact names, one line, nulls omitted, enumerations as integers
//
// Every shape error (wrong type, integer out of range, unknown enumeration name, malformed time) is a JsonError,
// the same type the parser raises for malformed text, so a caller handles "not valid JSON for this record" once.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/core/timestamp.h"

namespace quorvel::core::json {

using Json = nlohmann::ordered_json;
using JsonError = Json::exception;

struct JsonFileOptions {
  static constexpr bool kCaseInsensitiveNames = true;
  static constexpr int kIndent = 2;
  static constexpr bool kWriteNulls = true;
  static constexpr bool kEnumsAsNames = true;
};

struct JsonLineOptions {
  static constexpr bool kCaseInsensitiveNames = false;
  static constexpr int kIndent = -1;
  static constexpr bool kWriteNulls = false;
  static constexpr bool kEnumsAsNames = false;
};

// One field of a record: its JSON name and the member it maps to.
template <typename Record, typename Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};
template <typename Record, typename Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// Specialise beside the record: static constexpr auto kFields = std::tuple{Field{"id", &Profile::id}, ...};
// A record whose file a newer version may extend adds static constexpr auto kUnknownFields =
// &Profile::unknownFields; (a Json member): the members of the file that name none of its fields are kept there
// on reading and written back after the fields, so that an older version's save does not drop them.
// A record that is one kind of a closed set names it too: static constexpr std::string_view kKind = "TunnelOnline";
template <typename Record>
struct RecordFields;

// The member that names the kind of a closed set.
inline constexpr std::string_view kKindMember = "kind";

// Specialise beside the enumeration: static constexpr std::array kNames{std::pair{Theme::kLight, "light"}, ...};
template <typename Enum>
struct EnumNames;

template <typename T>
concept JsonRecord = requires {
  RecordFields<T>::kFields;
};

template <typename T>
concept KeepsUnknownFields = JsonRecord<T> && requires {
  RecordFields<T>::kUnknownFields;
};

template <typename T>
concept NamedEnum = std::is_enum_v<T> && requires {
  EnumNames<T>::kNames;
};

template <typename T>
concept KindRecord = JsonRecord<T> && requires {
  RecordFields<T>::kKind;
};

// Calls visit(name, member) for each field of `record`, in field order.
template <typename Record, typename Visit>
requires JsonRecord<std::remove_const_t<Record>>
void ForEachField(Record& record, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field.name, record.*(field.member)), ...); },
             RecordFields<std::remove_const_t<Record>>::kFields);
}

// How file property names and enumeration names are matched: ASCII letters in either case.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace detail {

[[noreturn]] inline void Fail(const std::string& message) { throw Json::type_error::create(302, message, nullptr); }

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
struct IsKindSet : std::false_type {};
template <KindRecord... Kinds>
struct IsKindSet<std::variant<Kinds...>> : std::true_type {};

template <NamedEnum Enum>
std::optional<std::string_view> NameOf(Enum value) {
  for (const auto& [member, name] : EnumNames<Enum>::kNames) {
    if (member == value) return std::string_view(name);
  }
  return std::nullopt;
}

template <NamedEnum Enum>
std::optional<Enum> EnumFromName(std::string_view text) {
  for (const auto& [member, name] : EnumNames<Enum>::kNames) {
    if (EqualsIgnoringCase(name, text)) return member;
  }
  return std::nullopt;
}

template <typename Integer>
Integer IntegerFrom(const Json& j) {
  using Limits = std::numeric_limits<Integer>;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Integer>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v >= static_cast<std::int64_t>(Limits::min()) && v <= static_cast<std::int64_t>(Limits::max())) {
      return static_cast<Integer>(v);
    }
  } else if (j.is_number_float()) {
    Fail("expected a whole number, found " + j.dump());
  } else {
    Fail("expected a whole number, found " + std::string(j.type_name()));
  }
  Fail("integer " + j.dump() + " is out of range");
}

template <typename Record, typename FieldMember, typename Member>
void MatchField(const Field<Record, FieldMember>& field, Member Record::*member, std::string_view& found) {
  if constexpr (std::is_same_v<FieldMember, Member>) {
    if (field.member == member) found = field.name;
  }
}

// Whether the property `name` stands for one of the fields of `Record`, as reading matches names.
template <typename Options, typename Record>
bool NamesAField(std::string_view name) {
  return std::apply(
      [&](const auto&... field) {
        return ((Options::kCaseInsensitiveNames ? EqualsIgnoringCase(field.name, name) : field.name == name) || ...);
      },
      RecordFields<Record>::kFields);
}

// The property of `object` named `name`; an exact match wins over a match that differs in letter case.
template <typename Options>
const Json* FindProperty(const Json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  if constexpr (Options::kCaseInsensitiveNames) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (EqualsIgnoringCase(it.key(), name)) return &it.value();
    }
  }
  return nullptr;
}

}  // namespace detail

// The JSON name of the field `member` of `Record`; empty for a member that is not a field.
template <typename Record, typename Member>
requires JsonRecord<Record> std::string_view FieldNameOf(Member Record::*member) {
  std::string_view found;
  std::apply([&](const auto&... field) { (detail::MatchField(field, member, found), ...); },
             RecordFields<Record>::kFields);
  return found;
}

// Whether `value` is one of the named members of its enumeration.
template <NamedEnum Enum>
bool IsNamedMember(Enum value) {
  return detail::NameOf(value).has_value();
}

// "small (1), medium (2), large (3)": what an enumeration offers, for messages and help.
template <NamedEnum Enum>
std::string EnumChoices() {
  std::string text;
  for (const auto& [value, name] : EnumNames<Enum>::kNames) {
    if (!text.empty()) text += ", ";
    text += std::string(name) + " (" + std::to_string(static_cast<std::underlying_type_t<Enum>>(value)) + ")";
  }
  return text;
}

template <typename Options, typename T>
Json ToJson(const T& value);
template <typename Options, typename T>
T FromJson(const Json& j);

namespace detail {

template <typename Options, typename Record>
void AddFields(Json& object, const Record& record) {
  ForEachField(record, [&](std::string_view name, const auto& member) {
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsOptional<Member>::value) {
      if (!member.has_value() && !Options::kWriteNulls) return;
    }
    object[std::string(name)] = ToJson<Options>(member);
  });
}

// The kind of `Set` that `kind` names, read from `object`.
template <typename Options, typename Set, std::size_t I = 0>
Set KindFromJson(const Json& object, std::string_view kind) {
  if constexpr (I == std::variant_size_v<Set>) {
    Fail("unknown kind \"" + std::string(kind) + "\"");
  } else {
    using Kind = std::variant_alternative_t<I, Set>;
    if (kind == RecordFields<Kind>::kKind) return Set(std::in_place_index<I>, FromJson<Options, Kind>(object));
    return KindFromJson<Options, Set, I + 1>(object, kind);
  }
}

}  // namespace detail

template <typename Options, typename T>
Json ToJson(const T& value) {
  if constexpr (JsonRecord<T>) {
    Json object = Json::object();
    detail::AddFields<Options>(object, value);
    if constexpr (KeepsUnknownFields<T>) {
      const Json& unknown = value.*(RecordFields<T>::kUnknownFields);
      if (unknown.is_object()) {
        for (auto it = unknown.begin(); it != unknown.end(); ++it) {
          if (!object.contains(it.key())) object[it.key()] = it.value();
        }
      }
    }
    return object;
  } else if constexpr (detail::IsKindSet<T>::value) {
    return std::visit(
        [](const auto& kind) {
          Json object = Json::object();
          object[std::string(kKindMember)] = RecordFields<std::remove_cvref_t<decltype(kind)>>::kKind;
          detail::AddFields<Options>(object, kind);
          return object;
        },
        value);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? ToJson<Options>(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return FormatTimestamp(value);
  } else if constexpr (NamedEnum<T>) {
    // A value outside the named members is still carried, as its integer.
    if constexpr (Options::kEnumsAsNames) {
      if (auto name = detail::NameOf(value)) return std::string(*name);
    }
    return static_cast<std::underlying_type_t<T>>(value);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(value);  // an enumeration without names is its number
  } else if constexpr (detail::IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(ToJson<Options>(item));
    return array;
  } else if constexpr (detail::IsStringMap<T>::value) {
    Json object = Json::object();
    for (const auto& [key, item] : value) object[key] = ToJson<Options>(item);
    return object;
  } else {
    return Json(value);
  }
}

template <typename Options, typename T>
T FromJson(const Json& j) {
  if constexpr (JsonRecord<T>) {
    if (!j.is_object()) detail::Fail("expected an object, found " + std::string(j.type_name()));
    T record{};
    ForEachField(record, [&](std::string_view name, auto& member) {
      if (const Json* property = detail::FindProperty<Options>(j, name)) {
        member = FromJson<Options, std::remove_cvref_t<decltype(member)>>(*property);
      }
    });
    if constexpr (KeepsUnknownFields<T>) {
      Json unknown = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!detail::NamesAField<Options, T>(it.key())) unknown[it.key()] = it.value();
      }
      // A file without any keeps the record equal to one made in code.
      if (!unknown.empty()) record.*(RecordFields<T>::kUnknownFields) = std::move(unknown);
    }
    return record;
  } else if constexpr (detail::IsKindSet<T>::value) {
    if (!j.is_object()) detail::Fail("expected an object, found " + std::string(j.type_name()));
    const Json* kind = detail::FindProperty<Options>(j, kKindMember);
    if (kind == nullptr || !kind->is_string()) detail::Fail("expected a \"kind\" text");
    return detail::KindFromJson<Options, T>(j, kind->get_ref<const std::string&>());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) return std::nullopt;
    return FromJson<Options, typename T::value_type>(j);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    if (!j.is_string()) detail::Fail("expected a date-time text, found " + std::string(j.type_name()));
    auto time = ParseTimestamp(j.get_ref<const std::string&>());
    if (!time) detail::Fail("not an ISO 8601 date-time with offset: " + j.get_ref<const std::string&>());
    return *time;
  } else if constexpr (NamedEnum<T>) {
    if constexpr (Options::kEnumsAsNames) {
      if (j.is_string()) {
        if (auto member = detail::EnumFromName<T>(j.get_ref<const std::string&>())) return *member;
        detail::Fail("unknown name " + j.dump());
      }
    }
    return static_cast<T>(detail::IntegerFrom<std::underlying_type_t<T>>(j));
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(detail::IntegerFrom<std::underlying_type_t<T>>(j));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) detail::Fail("expected true or false, found " + std::string(j.type_name()));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::IntegerFrom<T>(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) detail::Fail("expected a number, found " + std::string(j.type_name()));
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) detail::Fail("expected a text, found " + std::string(j.type_name()));
    return j.get<std::string>();
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) detail::Fail("expected an array, found " + std::string(j.type_name()));
    T items;
    items.reserve(j.size());
    for (const auto& item : j) items.push_back(FromJson<Options, typename T::value_type>(item));
    return items;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!j.is_object()) detail::Fail("expected an object, found " + std::string(j.type_name()));
    T items;
    for (auto it = j.begin(); it != j.end(); ++it) {
      items.emplace(it.key(), FromJson<Options, typename T::mapped_type>(it.value()));
    }
    return items;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The text of a value under the given options.
template <typename Options, typename T>
std::string Serialize(const T& value) {
  return ToJson<Options>(value).dump(Options::kIndent);
}

// The value of a JSON text; nothing for the JSON null. Malformed text or a wrong shape raises JsonError.
template <typename Options, typename T>
std::optional<T> Deserialize(std::string_view text) {
  const Json j = Json::parse(text);
  if (j.is_null()) return std::nullopt;
  return FromJson<Options, T>(j);
}

}  // namespace quorvel::core::json
