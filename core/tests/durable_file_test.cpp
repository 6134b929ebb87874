/*
 * Checks reading and atomic replacement of whole files against a real file system, with a fresh
 * temporary directory for each test. Results are judged from outside: contents through ReadText,
 * permission bits through ModeOf, and the directory listing through Names, which would show a
 * temporary file left behind. The umask and the file size limit belong to the whole process, so
 * tests that change them do so through scope objects that put the old value back.
 */
#include "quorvel/core/storage/durable_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

mode_t ModeOf(const std::filesystem::path& path) {
  // Zeroed so that a failed stat, which is recorded without ending the function, yields mode 0
  // rather than an indeterminate value.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return info.st_mode & 0777;
}

// Runs a block with another umask and restores the old one.
class UmaskScope {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and captures the old
  // one.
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

// Files in `dir`, by name.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFile, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TemporaryDirectory dir;
  WriteText(dir / "doc.json", "old");
  WriteFileAtomically(dir / "doc.json", "new");
  EXPECT_EQ(ReadText(dir / "doc.json"), "new");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.json"});
}

// A FIFO in a document's place would block every reader for good; it is refused at once.
TEST(DurableFile, OnlyRegularFilesAreRead) {
  TemporaryDirectory dir;
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  try {
    ReadWholeFile(dir / "settings.json");
    FAIL() << "expected a file error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
  }
}

// Writers of one file never share a temporary file: each save is whole, and none fails for the other.
TEST(DurableFile, ConcurrentWritersEachSaveWholly) {
  TemporaryDirectory dir;
  const std::string a(5000, 'a'), b(7000, 'b');
  auto write = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) WriteFileAtomically(dir / "doc.json", text);
  };
  std::thread first(write, a), second(write, b);
  for (int i = 0; i < 100; ++i) {
    // Empty text is accepted because this loop may run before either writer has saved. The two
    // texts differ in length, so the size printed on failure helps to tell a cut or mixed file
    // from a whole one.
    const std::string now = ReadText(dir / "doc.json");
    EXPECT_TRUE(now.empty() || now == a || now == b) << now.size();
  }
  first.join();
  second.join();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.json"});
}

TEST(DurableFile, CreatesMissingDirectoriesPrivateToTheUser) {
  TemporaryDirectory dir;
  WriteFileAtomically(dir / "a" / "b" / "doc.json", "x");
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);
}

TEST(DurableFile, OwnerOnlyFilesAreMode0600WhateverTheUmask) {
  TemporaryDirectory dir;
  // With a umask of 0 the system strips nothing from the requested mode, so 0600 has to come from
  // the write itself.
  UmaskScope permissive(0);
  WriteFileAtomically(dir / "secret.json", "s", FileAccess::kOwnerOnly);
  EXPECT_EQ(ModeOf(dir / "secret.json"), 0600u);
}

TEST(DurableFile, AFailedWriteNamesTheFileAndLeavesTheOldContent) {
  TemporaryDirectory dir;
  WriteText(dir / "doc.json", "old");
  try {
    // The limit of one byte makes the three bytes of "new" impossible to write. The exception
    // destroys this object before the handler runs, so the checks below work under the normal
    // limit.
    testing::FullDisk full;
    WriteFileAtomically(dir / "doc.json", "new");
    FAIL() << "expected a file error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("doc.json"), std::string::npos);
  }
  EXPECT_EQ(ReadText(dir / "doc.json"), "old");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.json"});
}

}  // namespace
}  // namespace quorvel::core
