#include "quorvel/core/storage/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Runs a block with another umask and restores the old one.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DurableFile, ReadsNothingForAMissingFile) {
  TemporaryDirectory dir;
  EXPECT_FALSE(ReadWholeFile(dir / "missing"));
}

TEST(DurableFile, ReadingADirectoryIsAFileError) {
  TemporaryDirectory dir;
  EXPECT_THROW(ReadWholeFile(dir.Path()), std::filesystem::filesystem_error);
}

TEST(DurableFile, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TemporaryDirectory dir;
  WriteText(dir / "doc.json", "old");
  WriteFileAtomically(dir / "doc.json", "new");
  EXPECT_EQ(ReadText(dir / "doc.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
}

TEST(DurableFile, CreatesMissingDirectoriesPrivateToTheUser) {
  TemporaryDirectory dir;
  WriteFileAtomically(dir / "a" / "b" / "doc.json", "x");
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);
}

TEST(DurableFile, OwnerOnlyFilesAreMode0600WhateverTheUmask) {
  TemporaryDirectory dir;
  UmaskScope permissive(0);
  // A temporary file left by a crash, readable by everybody, must not pass its mode on.
  WriteText(dir / "secret.json.tmp", "stale");
  ::chmod((dir / "secret.json.tmp").c_str(), 0666);
  WriteFileAtomically(dir / "secret.json", "s", FileAccess::kOwnerOnly);
  EXPECT_EQ(ModeOf(dir / "secret.json"), 0600u);
}

TEST(DurableFile, AFailedWriteNamesTheFileAndLeavesTheOldContent) {
  TemporaryDirectory dir;
  WriteText(dir / "doc.json", "old");
  std::filesystem::create_directory(dir / "doc.json.tmp");  // the temporary file cannot be created
  try {
    WriteFileAtomically(dir / "doc.json", "new");
    FAIL() << "expected a file error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("doc.json"), std::string::npos);
  }
  EXPECT_EQ(ReadText(dir / "doc.json"), "old");
}

}  // namespace
}  // namespace quorvel::core
