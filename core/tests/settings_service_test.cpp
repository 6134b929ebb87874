#include "quorvel/core/storage/settings_service.h"

#include <gtest/gtest.h>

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
  EXPECT_NE(ReadText(paths.SettingsFile()).find("\"relay\": \"\""), std::string::npos) << ReadText(paths.SettingsFile());
}

// A newer version's settings survive this version's changes, and a file without any still loads equal to the
// defaults.
TEST(SettingsService, FieldsOfANewerVersionSurviveAnUpdate) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  WriteText(paths.SettingsFile(), R"({"capacity": 12, "voiceChat": {"enabled": true}, "motd": "hi"})");
  SettingsService(paths).Update([](AppSettings s) {
    s.autoRestart = false;
    return s;
  });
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
  std::vector<AppSettings> seen;
  auto subscription = settings.Changed().Subscribe([&](const AppSettings& s) { seen.push_back(s); });
  settings.Update([](AppSettings s) {
    s.capacity = 3;
    return s;
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].capacity, 3);
}

TEST(SettingsService, NullAndBrokenFilesGiveTheDefaults) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  for (const char* text : {"null", "{\"capacity\": 4", "{\"capacity\": 4.5}"}) {
    WriteText(paths.SettingsFile(), text);
    EXPECT_EQ(SettingsService(paths).Current(), AppSettings{}) << text;
  }
}

TEST(SettingsService, OddValuesAreCarriedAsStored) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  WriteText(paths.SettingsFile(), R"({"capacity": -5, "timingValue": 2000000000, "theme": 9})");
  const AppSettings current = SettingsService(paths).Current();
  EXPECT_EQ(current.capacity, -5);
  EXPECT_EQ(current.timingValue, 2000000000);
  EXPECT_EQ(static_cast<int>(current.theme), 9);
}

TEST(SettingsService, AFailedSaveKeepsTheNewRecordAndRaisesNothing) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  SettingsService settings(paths);
  int changes = 0;
  auto subscription = settings.Changed().Subscribe([&](const AppSettings&) { ++changes; });
  {
    testing::FullDisk full;
    EXPECT_THROW(settings.Update([](AppSettings s) {
      s.capacity = 2;
      return s;
    }),
                 std::filesystem::filesystem_error);
  }
  EXPECT_EQ(settings.Current().capacity, 2);
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace quorvel::core
