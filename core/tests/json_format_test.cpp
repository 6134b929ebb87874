/*
 * Pins down the two JSON dialects that records are written in. JsonFileOptions is the indented
 * form for files: names match in any letter case, nulls are written and enumerations appear as
 * names. JsonLineOptions is the compact form on one line: names must match exactly, empty
 * optionals are left out and enumerations are integers. A record takes part through a RecordFields
 * specialisation listing its members, and server and tunnel states add a leading "kind" that
 * selects the type to read. Wrong shapes surface as JsonError in both dialects.
 */
#include "quorvel/core/storage/json_format.h"

#include <gtest/gtest.h>

#include "quorvel/core/session/server_state_json.h"
#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/profile.h"
#include "quorvel/core/tunnel/tunnel_state_json.h"

namespace quorvel::core {
namespace {

using json::JsonFileOptions;
using json::JsonLineOptions;

// A record with every kind of field, as the event lines of the hosted server will have.
struct Sample {
  std::string kind;
  // The optional members are the ones that the line form may leave out; kind, theme and labels are
  // written even when they hold defaults.
  std::optional<std::string> text;
  std::optional<std::int32_t> number;
  std::optional<std::vector<std::string>> names;
  std::optional<double> progress;
  ThemeChoice theme = ThemeChoice::kSystem;
  std::map<std::string, std::string> labels;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// A specialisation must stand in a namespace that encloses its template, so the unnamed namespace
// is closed before it and opened again after it. It also has to come before the first use of
// Sample with the json functions.
template <>
struct json::RecordFields<Sample> {
  // The order here is the order in which members are written, which the exact text comparison of
  // the line form depends on.
  static constexpr std::tuple kFields{Field{"kind", &Sample::kind},         Field{"text", &Sample::text},
                                      Field{"number", &Sample::number},     Field{"names", &Sample::names},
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
  auto settings = json::Deserialize<JsonFileOptions, AppSettings>(R"({"Capacity": 1, "capacity": 2})");
  EXPECT_EQ(settings->capacity, 2);
}

TEST(JsonFormat, LinesReadExactNamesOnly) {
  // "Kind" and "TEXT" count as unknown members here; they are skipped without an error.
  auto sample = json::Deserialize<JsonLineOptions, Sample>(R"({"Kind": "x", "kind": "y", "TEXT": "no"})");
  EXPECT_EQ(sample->kind, "y");
  EXPECT_FALSE(sample->text);
}

TEST(JsonFormat, FilesWriteFieldsInOrderWithNullsAndEnumerationNames) {
  const auto j = json::ToJson<JsonFileOptions>(AppSettings{});
  std::vector<std::string> names;
  // The keys are collected in the order of the document, so the comparison below checks the order
  // as well as the names.
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"capacity", "serverText", "lastProfileId", "autoRestart", "resumeOnStartup",
                                      "keepAwake", "flagC", "timingValue", "theme", "soundEffects", "relay"}));
  // An empty optional still gets its key in a file, unlike in a line.
  EXPECT_TRUE(j["lastProfileId"].is_null());
  EXPECT_EQ(j["theme"], "system");
  EXPECT_NE(json::Serialize<JsonFileOptions>(AppSettings{}).find('\n'), std::string::npos);
}

TEST(JsonFormat, AnEnumerationWrittenAsANumberIsReadAndWrittenBackAsAName) {
  // Files accept both forms on reading: 2 becomes kDark, and the next write turns it into "dark".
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
  // No enumerator of ProfileOptionB has the value 2. The number is kept through reading and
  // writing, so saving a profile does not lose a value this program has no name for.
  auto profile = json::Deserialize<JsonFileOptions, Profile>(R"({"optionB": 2})");
  EXPECT_EQ(static_cast<int>(profile->optionB), 2);
  EXPECT_EQ(json::ToJson<JsonFileOptions>(*profile)["optionB"], 2);
}

TEST(JsonFormat, AnUnknownEnumerationNameIsAJsonError) {
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_THROW((json::Deserialize<JsonFileOptions, AppSettings>(R"({"theme": "purple"})")), json::JsonError);
}

TEST(JsonFormat, LinesOmitNullsAndWriteEnumerationsAsIntegersOnOneLine) {
  Sample sample;
  sample.kind = "ready";
  sample.number = 4;
  sample.theme = ThemeChoice::kLight;
  // text, names and progress are empty and vanish. labels is a plain map, so it stays as {}
  // although it has no entries, and kLight appears as 1.
  EXPECT_EQ(json::Serialize<JsonLineOptions>(sample), R"({"kind":"ready","number":4,"theme":1,"labels":{}})");
}

TEST(JsonFormat, LinesDoNotAcceptEnumerationNames) {
  EXPECT_THROW((json::Deserialize<JsonLineOptions, Sample>(R"({"theme": "light"})")), json::JsonError);
}

TEST(JsonFormat, EveryKindOfFieldRoundTrips) {
  // 0.25 has an exact binary form, so comparing the doubles for equality is sound.
  Sample sample{"names",
                "title",
                -7,
                std::vector<std::string>{"ana", "bo"},
                0.25,
                ThemeChoice::kDark,
                {{"en", "Hello"}, {"es", "Hola"}}};
  EXPECT_EQ((json::Deserialize<JsonLineOptions, Sample>(json::Serialize<JsonLineOptions>(sample))), sample);
  EXPECT_EQ((json::Deserialize<JsonFileOptions, Sample>(json::Serialize<JsonFileOptions>(sample))), sample);
}

// null means "no value" where there is room for that: the whole document, or an optional member.
// For a plain member such as capacity it is an error, as the next test shows.
TEST(JsonFormat, TheJsonNullIsNothing) {
  EXPECT_FALSE((json::Deserialize<JsonFileOptions, AppSettings>("null")));
  EXPECT_FALSE((json::Deserialize<JsonFileOptions, AppSettings>(R"({"lastProfileId": null})"))->lastProfileId);
}

TEST(JsonFormat, WrongShapesAreJsonErrors) {
  for (const char* text :
       {R"({"capacity": "8"})", R"({"capacity": 8.5})", R"({"capacity": 4294967296})", R"({"capacity": null})",
        R"({"autoRestart": 1})", R"([1, 2])", R"("text")", "{", "", R"({"serverText": 5})"}) {
    EXPECT_THROW((json::Deserialize<JsonFileOptions, AppSettings>(text)), json::JsonError) << text;
  }
  EXPECT_THROW((json::Deserialize<JsonFileOptions, Profile>(R"({"createdAt": "soon"})")), json::JsonError);
}

// Reading checks the type and not the meaning: -5 as a capacity passes through unchanged, so code
// that uses the settings has to cope with such values.
TEST(JsonFormat, ValuesOutsideTheOfferedRangeAreCarried) {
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
  // Equality includes lastUsedAt, so the text form of a time must keep all of the precision that
  // Now() gives.
  EXPECT_EQ((json::Deserialize<JsonFileOptions, Profile>(text)), profile);
}

// One value of a closed set of kinds and its line.
template <typename Set>
struct KindCase {
  Set value;
  std::string line;
};

// Each value is written as its line, and the line reads back as the value.
template <typename Set>
void ExpectLinesAndBack(const std::vector<KindCase<Set>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compares the exact text, so member order and spacing count too.
    EXPECT_EQ(json::Serialize<JsonLineOptions>(c.value), c.line);
    const auto read = json::Deserialize<JsonLineOptions, Set>(c.line);
    // read is an optional; an empty one never equals a value, so a line that reads as nothing
    // fails here.
    EXPECT_EQ(read, c.value);
  }
}

TEST(JsonFormat, AServerStateIsItsKindFollowedByItsFields) {
  // The kind is spelled like the C++ type, and a state without members is written as its kind
  // alone.
  ExpectLinesAndBack<ServerState>({
      {.value = ServerStopped{}, .line = R"({"kind":"ServerStopped"})"},
      {.value = ServerStarting{}, .line = R"({"kind":"ServerStarting"})"},
      {.value = ServerLoading{0.5}, .line = R"({"kind":"ServerLoading","progress":0.5})"},
      {.value = ServerRunning{"Lobby", 8, {"Ann", "Bo"}},
       .line = R"({"kind":"ServerRunning","title":"Lobby","capacity":8,"names":["Ann","Bo"]})"},
      {.value = ServerStopping{}, .line = R"({"kind":"ServerStopping"})"},
      {.value = ServerExited{-1}, .line = R"({"kind":"ServerExited","exitCode":-1})"},
  });
}

TEST(JsonFormat, ATunnelStateIsItsKindFollowedByItsFieldsWithEnumerationsAsNumbers) {
  // An offline state without an error omits that member. Unreachable is written as 1 and RelayFull
  // as 4, so renumbering either enumeration changes the lines. At joins host and port into the
  // address, here relay.example.org:20004.
  ExpectLinesAndBack<TunnelState>({
      {.value = TunnelOffline{}, .line = R"({"kind":"TunnelOffline"})"},
      {.value = TunnelOffline{"no route"}, .line = R"({"kind":"TunnelOffline","error":"no route"})"},
      {.value = TunnelConnecting{2, ConnectFailure::Unreachable},
       .line = R"({"kind":"TunnelConnecting","attempt":2,"lastFailure":1})"},
      {.value = TunnelOnline::At("relay.example.org", 20004),
       .line = R"({"kind":"TunnelOnline","host":"relay.example.org","port":20004,)"
               R"("address":"relay.example.org:20004"})"},
      {.value = TunnelRefused{protocol::RejectReason::RelayFull}, .line = R"({"kind":"TunnelRefused","reason":4})"},
  });
}

TEST(JsonFormat, AKindOutsideTheSetOrNoKindIsAShapeError) {
  const auto readServer = [](std::string_view line) { return json::Deserialize<JsonLineOptions, ServerState>(line); };
  EXPECT_THROW(readServer(R"({"kind":"ServerFlying"})"), json::JsonError);
  // The kind is not inferred from the members: exitCode alone does not make a ServerExited.
  EXPECT_THROW(readServer(R"({"exitCode":1})"), json::JsonError);
  EXPECT_THROW(readServer(R"(["ServerStopped"])"), json::JsonError);
}

}  // namespace
}  // namespace quorvel::core
