#include "quorvel/core/storage/json_file_store.h"

#include <gtest/gtest.h>

#include "quorvel/core/storage/app_settings.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

TEST(JsonFileStore, AMissingFileLoadsAsDefaultsAndIsNotCreated) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  EXPECT_EQ(store.Load(), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(JsonFileStore, NullBrokenAndWrongShapedFilesLoadAsDefaults) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  for (const char* text : {"null", "{\"capacity\": 3,", "", "\xff garbage", "[]", "{\"capacity\": \"many\"}"}) {
    WriteText(dir / "settings.json", text);
    EXPECT_EQ(store.Load(), AppSettings{}) << text;
    EXPECT_EQ(ReadText(dir / "settings.json"), text);  // the broken file stays until the next save
  }
}

TEST(JsonFileStore, SavedRecordsLoadEqual) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  AppSettings settings;
  settings.capacity = 12;
  settings.lastProfileId = "abc";
  settings.theme = ThemeChoice::kLight;
  store.Save(settings);
  EXPECT_EQ(store.Load(), settings);
  EXPECT_EQ(JsonFileStore<AppSettings>(dir / "settings.json").Load(), settings);
}

TEST(JsonFileStore, SaveLeavesNoTemporaryFile) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  store.Save(AppSettings{});
  store.Save(AppSettings{});
  for (const auto& file : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(file.path().filename(), "settings.json");
  }
}

TEST(JsonFileStore, SaveReplacesABrokenFile) {
  TemporaryDirectory dir;
  WriteText(dir / "settings.json", "{broken");
  JsonFileStore<AppSettings> store(dir / "settings.json");
  store.Save(AppSettings{});
  EXPECT_NE(ReadText(dir / "settings.json").find("\"capacity\": 8"), std::string::npos);
}

TEST(JsonFileStore, AnUnreadableFileIsAnError) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_THROW(JsonFileStore<AppSettings>(dir / "settings.json").Load(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace quorvel::core
