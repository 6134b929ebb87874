/*
 * Checks the conversion between records and JSON under two sets of options. JsonFileOptions serves
 * documents: names match in any letter case, nulls are written, enumerations appear as names and
 * the text spans several lines. JsonLineOptions serves single lines: names must match exactly,
 * nulls are left out and enumerations are integers. Both are driven by the field list in
 * RecordFields, which this code also supplies for its own Sample record.
 */
#include "quorvel/core/storage/json_format.h"

#include <gtest/gtest.h>

#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/profile.h"

namespace quorvel::core {
namespace {

using json::JsonFileOptions;
using json::JsonLineOptions;

// A record with every kind of field, as the event lines of the hosted server will have.
struct Sample {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::int32_t> number;
  std::optional<std::vector<std::string>> names;
  std::optional<double> progress;
  ThemeChoice theme = ThemeChoice::kSystem;
  std::map<std::string, std::string> labels;
  // Compares every member, so the round-trip test notices a field that is lost or changed without
  // listing the fields itself.
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, which an unnamed
// namespace does not. That is why the unnamed namespace is closed above and opened again below. It
// must also come before the first conversion of a Sample.
template <>
struct json::RecordFields<Sample> {
  // Ties each JSON name to a member. The order here is the order of writing, which the test of the
  // one-line form compares exactly.
  static constexpr std::tuple kFields{Field{"kind", &Sample::kind},     Field{"text", &Sample::text},
                                      Field{"number", &Sample::number}, Field{"names", &Sample::names},
                                      Field{"progress", &Sample::progress}, Field{"theme", &Sample::theme},
                                      Field{"labels", &Sample::labels}};
};

namespace {

TEST(JsonFormat, FilesReadPropertyNamesInAnyLetterCase) {
  auto settings = json::Deserialize<JsonFileOptions, AppSettings>(
      R"({"CAPACITY": 3, "ServerText": "hi", "autorestart": false, "Theme": "Dark"})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->capacity, 3);
  EXPECT_EQ(settings->serverText, "hi");
  EXPECT_FALSE(settings->autoRestart);
  EXPECT_EQ(settings->theme, ThemeChoice::kDark);
  EXPECT_TRUE(settings->keepAwake);  // absent: the default stays
}

TEST(JsonFormat, AnExactNameWinsOverOneInAnotherCase) {
  // Both names fit capacity when letter case is ignored; the exact spelling supplies the value, 2.
  auto settings = json::Deserialize<JsonFileOptions, AppSettings>(R"({"Capacity": 1, "capacity": 2})");
  EXPECT_EQ(settings->capacity, 2);
}

TEST(JsonFormat, LinesReadExactNamesOnly) {
  // "Kind" and "TEXT" match no field under these options. They are skipped without an error, so
  // text stays empty.
  auto sample = json::Deserialize<JsonLineOptions, Sample>(R"({"Kind": "x", "kind": "y", "TEXT": "no"})");
  EXPECT_EQ(sample->kind, "y");
  EXPECT_FALSE(sample->text);
}

TEST(JsonFormat, FilesWriteFieldsInOrderWithNullsAndEnumerationNames) {
  const auto j = json::ToJson<JsonFileOptions>(AppSettings{});
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  // This order is not alphabetical, so the JSON value has to keep its keys in the order in which
  // they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"capacity", "serverText", "lastProfileId", "autoRestart",
                                             "resumeOnStartup", "keepAwake", "flagC", "timingValue", "theme",
                                             "soundEffects", "relay"}));
  EXPECT_TRUE(j["lastProfileId"].is_null());
  EXPECT_EQ(j["theme"], "system");
  EXPECT_NE(json::Serialize<JsonFileOptions>(AppSettings{}).find('\n'), std::string::npos);
}

TEST(JsonFormat, AnEnumerationWrittenAsANumberIsReadAndWrittenBackAsAName) {
  // A number is taken as the enumerator's value, so 2 becomes kDark. Writing then uses the name,
  // which moves such files to the named form on the next save.
  auto settings = json::Deserialize<JsonFileOptions, AppSettings>(R"({"theme": 2})");
  EXPECT_EQ(settings->theme, ThemeChoice::kDark);
  EXPECT_EQ(json::ToJson<JsonFileOptions>(*settings)["theme"], "dark");
}

TEST(JsonFormat, EnumerationNamesAreReadInAnyLetterCase) {
  auto profile = json::Deserialize<JsonFileOptions, Profile>(R"({"optionA": "LARGE", "optionB": "Expert"})");
  EXPECT_EQ(profile->optionA, ProfileOptionA::kLarge);
  EXPECT_EQ(profile->optionB, ProfileOptionB::kExpert);
}

TEST(JsonFormat, AnEnumerationValueWithoutANameIsCarriedAsItsNumber) {
  // No name belongs to 2 in this enumeration. The number is kept and written back unchanged, so
  // loading and saving does not lose it.
  auto profile = json::Deserialize<JsonFileOptions, Profile>(R"({"optionB": 2})");
  EXPECT_EQ(static_cast<int>(profile->optionB), 2);
  EXPECT_EQ(json::ToJson<JsonFileOptions>(*profile)["optionB"], 2);
}

TEST(JsonFormat, AnUnknownEnumerationNameIsAJsonError) {
  // Unlike an unknown number, an unknown name has no value that could be carried, so it cannot be
  // accepted.
  EXPECT_THROW((json::Deserialize<JsonFileOptions, AppSettings>(R"({"theme": "purple"})")), json::JsonError);
}

TEST(JsonFormat, LinesOmitNullsAndWriteEnumerationsAsIntegersOnOneLine) {
  Sample sample;
  sample.kind = "ready";
  sample.number = 4;
  sample.theme = ThemeChoice::kLight;
  // The unset text, names and progress are left out, while labels is an empty map rather than null
  // and is written as {}. The theme appears as 1, the value of kLight.
  EXPECT_EQ(json::Serialize<JsonLineOptions>(sample), R"({"kind":"ready","number":4,"theme":1,"labels":{}})");
}

TEST(JsonFormat, LinesDoNotAcceptEnumerationNames) {
  EXPECT_THROW((json::Deserialize<JsonLineOptions, Sample>(R"({"theme": "light"})")), json::JsonError);
}

TEST(JsonFormat, EveryKindOfFieldRoundTrips) {
  // Every optional field is set here. 0.25 has an exact binary form, so comparing the doubles for
  // equality is sound.
  Sample sample{"names", "title", -7, std::vector<std::string>{"ana", "bo"}, 0.25, ThemeChoice::kDark,
                {{"en", "Hello"}, {"es", "Hola"}}};
  EXPECT_EQ((json::Deserialize<JsonLineOptions, Sample>(json::Serialize<JsonLineOptions>(sample))), sample);
  EXPECT_EQ((json::Deserialize<JsonFileOptions, Sample>(json::Serialize<JsonFileOptions>(sample))), sample);
}

TEST(JsonFormat, TheJsonNullIsNothing) {
  // Null for the whole document gives no record at all; null for an optional field gives a record
  // with that field empty.
  EXPECT_FALSE((json::Deserialize<JsonFileOptions, AppSettings>("null")));
  EXPECT_FALSE((json::Deserialize<JsonFileOptions, AppSettings>(R"({"lastProfileId": null})"))->lastProfileId);
}

TEST(JsonFormat, WrongShapesAreJsonErrors) {
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it must be refused rather than
  // narrowed. Null is refused as well, because capacity is not optional, and 1 does not pass for a
  // boolean.
  for (const char* text : {R"({"capacity": "8"})", R"({"capacity": 8.5})", R"({"capacity": 4294967296})",
                           R"({"capacity": null})", R"({"autoRestart": 1})", R"([1, 2])", R"("text")", "{",
                           "", R"({"serverText": 5})"}) {
    EXPECT_THROW((json::Deserialize<JsonFileOptions, AppSettings>(text)), json::JsonError) << text;
  }
  // Text that is not a time is reported as a JsonError too, so callers need to handle only one
  // kind of error for a bad document.
  EXPECT_THROW((json::Deserialize<JsonFileOptions, Profile>(R"({"createdAt": "soon"})")), json::JsonError);
}

TEST(JsonFormat, ValuesOutsideTheOfferedRangeAreCarried) {
  // Reading checks the type, not the sense of a value: -5 is kept, and so is 2147483647, the
  // largest signed 32-bit number. Code that uses these settings cannot rely on them being in
  // range.
  auto settings = json::Deserialize<JsonFileOptions, AppSettings>(R"({"capacity": -5, "timingValue": 2147483647})");
  EXPECT_EQ(settings->capacity, -5);
  EXPECT_EQ(settings->timingValue, 2147483647);
}

TEST(JsonFormat, ProfilesRoundTripWithTimes) {
  Profile profile = Profile::New();
  profile.name = "Blue Harbor";
  profile.lastUsedAt = Now();
  const std::string text = json::Serialize<JsonFileOptions>(profile);
  EXPECT_NE(text.find("\"optionA\": \"small\""), std::string::npos) << text;
  // The comparison includes the times, so whatever precision Now() and New() give must survive
  // being written as text.
  EXPECT_EQ((json::Deserialize<JsonFileOptions, Profile>(text)), profile);
}

}  // namespace
}  // namespace quorvel::core
