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
  EXPECT_FALSE(std::filesystem::exists(paths.SettingsFile()));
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
