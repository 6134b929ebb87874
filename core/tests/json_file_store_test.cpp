/*
 * Pins down how a record is loaded from and saved to one JSON file, with AppSettings as the
 * record. Load is the forgiving way in: a missing or null file gives defaults, and a broken one is
 * first moved aside and reported through LastSetAside. Read is the strict way: it raises
 * FormatError for such content and leaves the file where it is. Failing to read the path at all is
 * an error even for Load, and Save replaces whatever content was there.
 */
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

TEST(JsonFileStore, ANullFileLoadsAsDefaultsAndStays) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  WriteText(dir / "settings.json", "null");
  EXPECT_EQ(store.Load(), AppSettings{});
  EXPECT_EQ(ReadText(dir / "settings.json"), "null");
  // null counts as an empty document, not a broken one, so nothing is moved aside.
  EXPECT_FALSE(store.LastSetAside());
}

// A broken file loads as defaults, but it is moved aside first, so that the next save cannot replace the
// user's settings unseen.
TEST(JsonFileStore, BrokenAndWrongShapedFilesLoadAsDefaultsAndAreMovedAside) {
  // In turn: cut off, empty, not UTF-8, an array instead of an object, and a member of the wrong
  // type.
  for (const char* text : {"{\"capacity\": 3,", "", "\xff garbage", "[]", "{\"capacity\": \"twelve\"}"}) {
    TemporaryDirectory dir;
    JsonFileStore<AppSettings> store(dir / "settings.json");
    WriteText(dir / "settings.json", text);
    EXPECT_EQ(store.Load(), AppSettings{}) << text;
    const auto setAside = store.LastSetAside();
    ASSERT_TRUE(setAside) << text;
    EXPECT_EQ(setAside->original, dir / "settings.json");
    EXPECT_EQ(setAside->movedTo.parent_path(), dir.Path());
    // rfind with position 0 can match at the start alone, which makes this a prefix test; the rest
    // of the name is left open.
    EXPECT_EQ(setAside->movedTo.filename().string().rfind("settings.json.broken-", 0), 0u) << setAside->movedTo;
    EXPECT_EQ(ReadText(setAside->movedTo), text);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    store.Save(AppSettings{});
    EXPECT_EQ(ReadText(setAside->movedTo), text);  // still there after the save
  }
}

TEST(JsonFileStore, ReadRaisesForBrokenFilesAndLeavesThem) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  // Nothing has been written yet: a missing file is an empty result for Read, not an error. The
  // null file below does raise, although Load accepts it.
  EXPECT_FALSE(store.Read());
  for (const char* text : {"null", "{\"capacity\": 3,", "{\"capacity\": \"twelve\"}"}) {
    WriteText(dir / "settings.json", text);
    EXPECT_THROW(store.Read(), FormatError) << text;
    EXPECT_EQ(ReadText(dir / "settings.json"), text);
  }
}

// A document of kMaxDocumentSize bytes is read; one byte more is junk: Load sets it aside with why and gives the
// defaults, Read raises FormatError naming the file and leaves it.
TEST(JsonFileStore, AFileLargerThanADocumentMayBeIsRefused) {
  const std::string document = R"({"capacity": 12})";
  struct Case {
    std::uintmax_t size;
    bool read;
  };
  const Case cases[] = {{.size = kMaxDocumentSize, .read = true},
                        {.size = kMaxDocumentSize + 1, .read = false},
                        {.size = 100 * kMaxDocumentSize, .read = false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TemporaryDirectory dir;
    JsonFileStore<AppSettings> store(dir / "settings.json");
    // A file that is read is the record padded with spaces; a refused one ends in a hole, as junk may.
    WriteText(dir / "settings.json", c.read ? document + std::string(c.size - document.size(), ' ') : document);
    // For the document that is read, the size is already right and nothing changes. For the others
    // this extends the short file with zero bytes, so a file of 100 times the limit needs no
    // string of that size in memory.
    std::filesystem::resize_file(dir / "settings.json", c.size);
    if (c.read) {
      EXPECT_EQ(store.Read()->capacity, 12);
      continue;
    }
    try {
      store.Read();
      ADD_FAILURE() << "an oversized file was read";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / "settings.json").string() + ": it is " + std::to_string(c.size) +
                                           " bytes, more than the " + std::to_string(kMaxDocumentSize)),
                std::string::npos)
          << e.what();
    }
    // Relies on the failed Read having left the file in place; Load is what moves it.
    EXPECT_EQ(store.Load(), AppSettings{});
    const auto setAside = store.LastSetAside();
    ASSERT_TRUE(setAside);
    EXPECT_NE(setAside->reason.find("more than the " + std::to_string(kMaxDocumentSize)), std::string::npos);
    // The file is moved at its full size, not cut down to the limit.
    EXPECT_EQ(std::filesystem::file_size(setAside->movedTo), c.size);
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
  // A second store object has seen no Save, so its result must come from the disk.
  EXPECT_EQ(JsonFileStore<AppSettings>(dir / "settings.json").Load(), settings);
}

TEST(JsonFileStore, SaveLeavesNoTemporaryFile) {
  TemporaryDirectory dir;
  JsonFileStore<AppSettings> store(dir / "settings.json");
  store.Save(AppSettings{});
  // The second save meets an existing file, so replacing is covered as well as creating.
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
  // 8 is the default capacity, so finding it shows that the new record took the place of the
  // broken text.
  EXPECT_NE(ReadText(dir / "settings.json").find("\"capacity\": 8"), std::string::npos);
}

TEST(JsonFileStore, AnUnreadableFileIsAnError) {
  TemporaryDirectory dir;
  // A directory in the file's place makes the read itself fail. That says nothing about the
  // content, so Load raises instead of setting it aside and returning defaults.
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_THROW(JsonFileStore<AppSettings>(dir / "settings.json").Load(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace quorvel::core
