/*
 * Checks the text a process-wide log leaves on disk. The path and the writes go through static
 * calls, so the path outlives a test unless it is cleared; the fixture points it into a new
 * temporary directory before each test and clears it afterwards. Tests then write entries and read
 * the whole file back as text. They cover the line layout, nested errors, the size cap, links,
 * parallel writers and paths that cannot be written.
 */
#include "quorvel/core/services/file_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvel/core/errors.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override { FileLog::SetPath(log_); }
  void TearDown() override { FileLog::SetPath({}); }

  TemporaryDirectory dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path log_ = dir_ / "quorvel.log";
};

TEST(FileLogWithoutPath, WritesNothing) {
  TemporaryDirectory dir;
  FileLog::SetPath({});
  FileLog::Write("lost");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST_F(FileLogTest, WritesTimeSeparatorAndMessageAsOneLine) {
  FileLog::Write("server started");
  // regex_match must cover the whole file, so a second entry or a missing final line break fails
  // too.
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} server started\n)");
  EXPECT_TRUE(std::regex_match(ReadText(log_), line)) << ReadText(log_);
}

TEST_F(FileLogTest, AppendsEntries) {
  FileLog::Write("one");
  FileLog::Write("two");
  const std::string text = ReadText(log_);
  EXPECT_LT(text.find(" one\n"), text.find(" two\n"));
}

TEST_F(FileLogTest, WritesAMessageWithLineBreaksAsIs) {
  FileLog::Write("first\nsecond");
  // The second line carries no time, so a reader cannot take each line of the log for one entry.
  EXPECT_NE(ReadText(log_).find(" first\nsecond\n"), std::string::npos);
}

// A link planted in the log's place is not followed: nothing is created or appended to where it points.
TEST_F(FileLogTest, ALinkInTheLogsPlaceIsNotFollowed) {
  const std::filesystem::path elsewhere = dir_ / "elsewhere.log";
  std::filesystem::create_symlink(elsewhere, log_);
  FileLog::Write("not through a link");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::is_symlink(log_));
}

TEST_F(FileLogTest, TheErrorFormNamesTheErrorTypeAndItsMessage) {
  FileLog::Write("identity failed", FormatError("text is not hexadecimal"));
  EXPECT_NE(ReadText(log_).find(" identity failed: quorvel::protocol::FormatError: text is not hexadecimal\n"),
            std::string::npos)
      << ReadText(log_);
}

TEST_F(FileLogTest, TheErrorFormIncludesNestedErrors) {
  try {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      // throw_with_nested stores the exception being handled, so it has to run inside the catch
      // block.
      std::throw_with_nested(InvalidOperationError("save failed"));
    }
  } catch (...) {
    FileLog::Write("settings", std::current_exception());
  }
  const std::string text = ReadText(log_);
  EXPECT_NE(text.find("save failed <- std::runtime_error: disk full"), std::string::npos) << text;
}

TEST_F(FileLogTest, AFileOfExactlyTheCapIsAppendedTo) {
  WriteText(log_, std::string(FileLog::kSizeCap, 'a'));
  FileLog::Write("next");
  const std::string text = ReadText(log_);
  // The cap is compared with the size before the write, so an entry may carry the file past it.
  EXPECT_GT(text.size(), FileLog::kSizeCap);
  EXPECT_EQ(text.substr(0, FileLog::kSizeCap), std::string(FileLog::kSizeCap, 'a'));
}

TEST_F(FileLogTest, AFileOverTheCapIsStartedAfresh) {
  WriteText(log_, std::string(FileLog::kSizeCap + 1, 'a'));
  FileLog::Write("next");
  const std::string text = ReadText(log_);
  // Works because neither the time nor "next" contains the filler letter.
  EXPECT_EQ(text.find('a'), std::string::npos);
  EXPECT_NE(text.find(" next\n"), std::string::npos);
}

TEST_F(FileLogTest, ConcurrentWritersEachLandWholeLines) {
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) FileLog::Write("writer " + std::to_string(t) + " entry " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(ReadText(log_));
  // The two \S+ are date and time; one \d is enough for writers 0 to 3.
  const std::regex whole(R"(\S+ \S+ writer \d entry \d+)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(count, kThreads * kEach);
}

TEST_F(FileLogTest, FailuresAreSwallowed) {
  FileLog::SetPath(dir_ / "missing-directory" / "quorvel.log");
  EXPECT_NO_THROW(FileLog::Write("lost"));
  FileLog::SetPath(dir_.Path());  // a directory cannot be appended to
  EXPECT_NO_THROW(FileLog::Write("lost"));
}

}  // namespace
}  // namespace quorvel::core
