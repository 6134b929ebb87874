// Lines for a stream whose reader may stall, written to a real pipe: writing never waits for the reader, a reader
// that comes back is told how many lines it missed and then gets the newest ones, and an owner never waits for a
// writer that its reader holds up.
#include "line_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_test_support.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using core::testing::WaitUntil;

// Generous: a loaded machine, or a sanitizer build.
constexpr auto kTimeout = 30s;

std::string Note(const std::string& text) { return "note: " + text; }

class LineOutputTest : public ::testing::Test {
 protected:
  LineOutputTest() {
    // A write to a pipe whose reader has gone is an error to report, as in the host, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  }
  ~LineOutputTest() override {
    // The reading end first: a writer still inside a write then fails at once and ends.
    Close(pipe_[0]);
    Close(pipe_[1]);
  }

  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Everything that arrives until the writing end is closed, as lines.
  std::future<std::vector<std::string>> ReadAll() {
    return std::async(std::launch::async, [fd = pipe_[0]] {
      std::string text;
      char block[65536];
      for (ssize_t n; (n = ::read(fd, block, sizeof block)) != 0;) {
        if (n > 0)
          text.append(block, static_cast<std::size_t>(n));
        else if (errno != EINTR)
          break;
      }
      std::vector<std::string> lines;
      std::istringstream stream(text);
      for (std::string line; std::getline(stream, line);) lines.push_back(line);
      return lines;
    });
  }

  // Writes "line 1" to "line `count`" on another thread; false when the writes did not all return in time.
  static bool WriteNumbered(LineOutput& output, int count) {
    auto writes = std::async(std::launch::async, [&output, count] {
      for (int i = 1; i <= count; ++i) output.Write("line " + std::to_string(i));
    });
    return writes.wait_for(kTimeout) == std::future_status::ready;
  }

  int pipe_[2] = {-1, -1};
};

// Nobody reads while far more lines come than the pipe and the queue hold: the writes go on regardless. Read
// again, the pipe gives the lines in order, each run of lines that went replaced by a note with their number, and
// after the last note the newest lines up to the last one; every line is either shown or counted.
TEST_F(LineOutputTest, AReaderThatComesBackIsToldWhatItMissedAndGetsTheNewestLines) {
  constexpr int kLines = 100'000;  // about a megabyte: many times what a pipe holds
  constexpr std::size_t kQueued = 100;
  std::future<std::vector<std::string>> read;
  {
    LineOutput output(pipe_[1], Note, LineOutput::Limits{.lines = kQueued});
    ASSERT_TRUE(WriteNumbered(output, kLines)) << "a write waited for the reader";
    read = ReadAll();
    EXPECT_TRUE(output.Flush(kTimeout));
  }
  Close(pipe_[1]);  // the end of what the reader gets
  ASSERT_EQ(read.wait_for(kTimeout), std::future_status::ready);
  const std::vector<std::string> lines = read.get();

  int expected = 1;
  std::size_t notes = 0;
  std::size_t afterLastNote = 0;
  for (const std::string& line : lines) {
    std::size_t dropped = 0;
    if (line.starts_with("note: ")) {
      ASSERT_EQ(std::sscanf(line.c_str(), "note: %zu", &dropped), 1) << line;
      EXPECT_EQ(line, "note: " + NotShownNote(dropped));
      ++notes;
      expected += static_cast<int>(dropped);
      afterLastNote = 0;
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(expected)) << "after " << notes << " notes";
    ++expected;
    ++afterLastNote;
  }
  EXPECT_EQ(expected, kLines + 1) << "the last line was neither shown nor counted";
  EXPECT_GE(notes, 1u);
  EXPECT_LE(afterLastNote, kQueued);
}

// A reader that never comes back: a flush gives up after its time, and the owner goes without waiting for the
// writer that is stuck in its write.
TEST_F(LineOutputTest, AnOwnerNeverWaitsForAWriterHeldUpByItsReader) {
  auto output = std::make_unique<LineOutput>(pipe_[1], Note);
  ASSERT_TRUE(WriteNumbered(*output, 100'000)) << "a write waited for the reader";
  EXPECT_FALSE(output->Flush(50ms));
  auto gone = std::async(std::launch::async, [&output] { output.reset(); });
  EXPECT_EQ(gone.wait_for(kTimeout), std::future_status::ready) << "the owner waited for its writer";
  // The writer left to end with the process is inside its write: the gone reader ends that write, and its
  // descriptor stays open to the end, as standard output does in the host.
  Close(pipe_[0]);
  pipe_[1] = -1;
}

// A reader that has gone: the output says it is closed, a flush does not wait, and later lines go nowhere.
TEST_F(LineOutputTest, AnOutputWhoseReaderHasGoneIsClosed) {
  Close(pipe_[0]);
  LineOutput output(pipe_[1], Note);
  EXPECT_FALSE(output.Closed());
  output.Write("nobody reads this");
  EXPECT_TRUE(WaitUntil([&] { return output.Closed(); }, kTimeout));
  output.Write("nor this");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(output.Flush(kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout / 2);
}

TEST(NotShownNoteTest, CountsLinesInWords) {
  EXPECT_EQ(NotShownNote(1), "1 line not shown");
  EXPECT_EQ(NotShownNote(12), "12 lines not shown");
}

}  // namespace
}  // namespace quorvel::cli
