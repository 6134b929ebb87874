/*
 * Checks how application settings are loaded, repaired, changed and saved, using a real file in a
 * temporary directory that each test creates for itself. A test either writes raw JSON to the
 * settings file or lets Update() produce it, then compares Current() with an expected record.
 * Building a second SettingsService on the same paths plays the part of a restart: it shares no
 * object with the first, so what it returns has come through the file. Failures fall into two
 * groups, unusable content met while reading, which yields defaults, and an Update() that throws.
 */
#include "quorvel/core/storage/settings_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "full_disk.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

TEST(SettingsService, WithoutAFileCurrentIsTheDefaultsAndNothingIsWritten) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  SettingsService settings(paths);
  const AppSettings current = settings.Current();
  EXPECT_EQ(current.capacity, 8);
  EXPECT_EQ(current.serverText, "");
  EXPECT_FALSE(current.lastProfileId);
  EXPECT_TRUE(current.autoRestart);
  EXPECT_FALSE(current.resumeOnStartup);
  EXPECT_TRUE(current.keepAwake);
  EXPECT_TRUE(current.flagC);
  EXPECT_EQ(current.timingValue, 10);
  EXPECT_EQ(current.theme, ThemeChoice::kSystem);
  EXPECT_TRUE(current.soundEffects);
  EXPECT_EQ(current.relay, "");
  // Checked last, after Current() has been called, so it covers the read as well as the
  // construction.
  EXPECT_FALSE(std::filesystem::exists(paths.SettingsFile()));
}

// A file written before the relay setting existed: every field it has loads as written, the relay is empty (the
// built-in relay), and nothing is set aside as broken.
TEST(SettingsService, AFileWithoutTheRelayFieldLoadsAsBeforeWithAnEmptyRelay) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  WriteText(paths.SettingsFile(), R"({
  "capacity": 12,
  "serverText": "Friday lobby",
  "lastProfileId": "0123456789ab",
  "autoRestart": false,
  "resumeOnStartup": true,
  "keepAwake": false,
  "flagC": false,
  "timingValue": 30,
  "theme": "dark",
  "soundEffects": false
})");
  SettingsService settings(paths);
  // Starts from the defaults, and each value set below differs from its default (capacity 12
  // against 8, timingValue 30 against 10), so a field that the load skipped would break the
  // equality.
  AppSettings expected;
  expected.capacity = 12;
  expected.serverText = "Friday lobby";
  expected.lastProfileId = "0123456789ab";
  expected.autoRestart = false;
  expected.resumeOnStartup = true;
  expected.keepAwake = false;
  expected.flagC = false;
  expected.timingValue = 30;
  expected.theme = ThemeChoice::kDark;
  expected.soundEffects = false;
  EXPECT_EQ(settings.Current(), expected);
  EXPECT_FALSE(settings.BrokenFile());
  // The next save adds the field and keeps the rest.
  settings.Update([](AppSettings s) {
    s.capacity = 13;
    return s;
  });
  expected.capacity = 13;
  EXPECT_EQ(SettingsService(paths).Current(), expected);
  // Looks at the raw text because a reloaded record has an empty relay whether the field is
  // missing or stored empty. The match depends on the writer putting one space after the colon.
  EXPECT_NE(ReadText(paths.SettingsFile()).find("\"relay\": \"\""), std::string::npos)
      << ReadText(paths.SettingsFile());
}

// A newer version's settings survive this version's changes, and a file without any still loads equal to the
// defaults.
TEST(SettingsService, FieldsOfANewerVersionSurviveAnUpdate) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  WriteText(paths.SettingsFile(), R"({"capacity": 12, "voiceChat": {"enabled": true}, "motd": "hi"})");
  // Update() is the first call on this fresh service, so it has to start from the stored record:
  // had it started from the defaults, capacity would be saved as 8 and not 12.
  SettingsService(paths).Update([](AppSettings s) {
    s.autoRestart = false;
    return s;
  });
  // Parsed as plain JSON, independently of the service, so the two unknown fields can be looked up
  // by name.
  const auto file = json::Json::parse(ReadText(paths.SettingsFile()));
  EXPECT_EQ(file["capacity"], 12);
  EXPECT_EQ(file["autoRestart"], false);
  EXPECT_EQ(file["voiceChat"], json::Json::parse(R"({"enabled": true})"));
  EXPECT_EQ(file["motd"], "hi");
  WriteText(paths.SettingsFile(), json::Serialize<json::JsonFileOptions>(AppSettings{}));
  EXPECT_EQ(SettingsService(paths).Current(), AppSettings{});
}

TEST(SettingsService, TheRelaySettingIsSavedAndReadBack) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  const std::string relay = "relay.example.net:9990#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  SettingsService settings(paths);
  settings.Update([&relay](AppSettings s) {
    s.relay = relay;
    return s;
  });
  const AppSettings reloaded = SettingsService(paths).Current();
  EXPECT_EQ(reloaded.relay, relay);
  EXPECT_EQ(reloaded, settings.Current());
  // The relay is searched for exactly as typed, so a writer that escaped any of its characters
  // would fail here even though the value still loaded equal.
  EXPECT_NE(ReadText(paths.SettingsFile()).find("\"relay\": \"" + relay + "\""), std::string::npos);
  EXPECT_NE(reloaded.ToString().find("relay = \"" + relay + "\""), std::string::npos) << reloaded;
  // Whatever a hand-edited file holds is carried as it is: the choice at a start judges it.
  WriteText(paths.SettingsFile(), R"({"relay": "not a relay"})");
  EXPECT_EQ(SettingsService(paths).Current().relay, "not a relay");
}

TEST(SettingsService, UpdateSavesAFileThatLoadsEqual) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  SettingsService settings(paths);
  settings.Update([](AppSettings s) {
    s.autoRestart = false;
    return s;
  });
  EXPECT_FALSE(settings.Current().autoRestart);
  EXPECT_EQ(SettingsService(paths).Current(), settings.Current());
}

TEST(SettingsService, UpdateRaisesChangedWithTheNewRecord) {
  TemporaryDirectory dir;
  SettingsService settings{AppPaths(dir.Path())};
  // Declared before the subscription, and therefore destroyed after it, because the handler holds
  // a reference to this vector.
  std::vector<AppSettings> seen;
  auto subscription = settings.Changed().Subscribe([&](const AppSettings& s) { seen.push_back(s); });
  settings.Update([](AppSettings s) {
    s.capacity = 3;
    return s;
  });
  // A fatal check, since seen[0] on an empty vector would be undefined behaviour.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].capacity, 3);
}

TEST(SettingsService, NullAndBrokenFilesGiveTheDefaults) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  // Three different ways to be unusable: valid JSON that is not an object, an object cut off
  // before its closing brace, and a well-formed object whose capacity is not a whole number.
  for (const char* text : {"null", "{\"capacity\": 4", "{\"capacity\": 4.5}"}) {
    WriteText(paths.SettingsFile(), text);
    EXPECT_EQ(SettingsService(paths).Current(), AppSettings{}) << text;
  }
}

// A hand-edited value that the application cannot use is replaced by its default when the file is read, and
// named; the file stays as it is until the next change, which writes the default. Values within bounds, and a
// timing value (whose users bound it), are carried as stored.
TEST(SettingsService, ValuesThatCannotBeUsedAreReplacedByTheirDefaultsAndNamed) {
  struct Case {
    std::string file;
    std::vector<std::string> replaced;
    AppSettings expected;
  };
  // Builds an expected record from the defaults plus one change, so a row names only what differs
  // from them.
  const auto with = [](auto change) {
    AppSettings settings;
    change(settings);
    return settings;
  };
  // Capacity is probed on both sides of each bound: 1 and 32 are kept, while 0 and 33 become 8.
  // Replacement works per field, so a theme of 9 falls back to the default while the capacity of
  // 12 beside it survives.
  const Case cases[] = {
      {.file = R"({"capacity": 0})", .replaced = {"capacity"}, .expected = {}},
      {.file = R"({"capacity": -1})", .replaced = {"capacity"}, .expected = {}},
      {.file = R"({"capacity": 100000})", .replaced = {"capacity"}, .expected = {}},
      {.file = R"({"capacity": 33})", .replaced = {"capacity"}, .expected = {}},
      {.file = R"({"capacity": 1})", .replaced = {}, .expected = with([](AppSettings& s) { s.capacity = 1; })},
      {.file = R"({"capacity": 32})", .replaced = {}, .expected = with([](AppSettings& s) { s.capacity = 32; })},
      {.file = R"({"theme": 9, "capacity": 12})", .replaced = {"theme"}, .expected = with([](AppSettings& s) {
                                                                           s.capacity = 12;
                                                                         })},
      {.file = R"({"lastProfileId": "../x", "theme": "dark"})",
       .replaced = {"lastProfileId"},
       .expected = with([](AppSettings& s) { s.theme = ThemeChoice::kDark; })},
      {.file = R"({"capacity": -5, "timingValue": 2000000000})",
       .replaced = {"capacity"},
       .expected = with([](AppSettings& s) { s.timingValue = 2000000000; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new directory for each row, because the Update() below rewrites the file.
    TemporaryDirectory dir;
    AppPaths paths(dir.Path());
    WriteText(paths.SettingsFile(), c.file);
    SettingsService settings(paths);
    EXPECT_EQ(settings.Current(), c.expected);
    std::vector<std::string> replaced;
    for (const auto& setting : settings.ReplacedValues()) replaced.push_back(setting.field);
    // Compares whole lists, so an extra, repeated or missing name fails as well as a wrong one.
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_FALSE(settings.BrokenFile());
    EXPECT_EQ(ReadText(paths.SettingsFile()), c.file);
    // Changes a field that no row sets, which forces a save without touching the values under
    // test. For a stored capacity of 0, the reloaded record then has capacity 8 and soundEffects
    // false.
    settings.Update([](AppSettings s) {
      s.soundEffects = false;
      return s;
    });
    AppSettings saved = c.expected;
    saved.soundEffects = false;
    EXPECT_EQ(SettingsService(paths).Current(), saved);
  }
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  WriteText(paths.SettingsFile(), R"({"capacity": 0})");
  SettingsService settings(paths);
  // Called for the read and not for its result: ReplacedValues() reports on a file that has been
  // read.
  settings.Current();
  ASSERT_EQ(settings.ReplacedValues().size(), 1u);
  EXPECT_EQ(settings.ReplacedValues()[0].ToString(), "setting capacity: expects a whole number from 1 to 32, got 0");
  EXPECT_EQ(settings.ReplacedValues()[0].defaultValue, 8);
}

// A change to a value that cannot be used is refused with what the field may hold, and nothing changes.
TEST(SettingsService, AChangeToAValueThatCannotBeUsedIsRefused) {
  // The message is matched as a substring, so a row may give just the part that matters, such as
  // "got -1".
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"capacity 0", [](AppSettings& s) { s.capacity = 0; },
       "setting capacity: expects a whole number from 1 to 32, got 0"},
      {"capacity -1", [](AppSettings& s) { s.capacity = -1; }, "got -1"},
      {"capacity 100000", [](AppSettings& s) { s.capacity = 100000; }, "got 100000"},
      {"theme 7", [](AppSettings& s) { s.theme = static_cast<ThemeChoice>(7); },
       "setting theme: expects one of system (0), light (1), dark (2), got 7"},
      {"a last profile id that is a path", [](AppSettings& s) { s.lastProfileId = "a/b"; },
       "setting lastProfileId: expects a profile id"},
  };
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  SettingsService settings(paths);
  // Stores a capacity other than the default, so a refused change that reset the record to 8 would
  // be noticed, and makes sure there is a file to compare against.
  settings.Update([](AppSettings s) {
    s.capacity = 12;
    return s;
  });
  const std::string before = ReadText(paths.SettingsFile());
  int changes = 0;
  // Subscribed after the accepted change above, so the count covers refused changes alone and must
  // stay at 0.
  auto subscription = settings.Changed().Subscribe([&](const AppSettings&) { ++changes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      settings.Update([&c](AppSettings s) {
        c.change(s);
        return s;
      });
      // Reached when Update() did not throw. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Checked after every row, because all rows share one service and a change that slipped
    // through would otherwise spoil the later ones.
    EXPECT_EQ(settings.Current().capacity, 12);
    EXPECT_EQ(ReadText(paths.SettingsFile()), before);
  }
  EXPECT_EQ(changes, 0);
}

TEST(SettingsService, AFailedSaveKeepsTheNewRecordAndRaisesNothing) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  SettingsService settings(paths);
  int changes = 0;
  auto subscription = settings.Changed().Subscribe([&](const AppSettings&) { ++changes; });
  {
    // Lives just for this block, so it is gone before the checks that follow.
    testing::FullDisk full;
    EXPECT_THROW(settings.Update([](AppSettings s) {
      s.capacity = 2;
      return s;
    }),
                 std::filesystem::filesystem_error);
  }
  // Unlike a refused value, a failed save is not rolled back: the exception reaches the caller,
  // yet memory already holds 2. Callers therefore cannot take a throw from Update() to mean that
  // Current() is unchanged, and subscribers are not told of the new record.
  EXPECT_EQ(settings.Current().capacity, 2);
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace quorvel::core
