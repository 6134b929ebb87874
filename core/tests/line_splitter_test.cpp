// Cutting output into lines: breaks, the end of the stream, malformed UTF-8, and bounded memory.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvel/core/session/line_splitter.h"
#include "quorvel/protocol/utf8_text.h"

namespace quorvel::core {
namespace {

// Feeds `text` in blocks of `block` bytes and returns the lines.
std::vector<std::string> Split(std::string_view text, std::size_t block) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  LineSplitter::Run(
      [&](std::span<char> buffer) {
        const std::size_t count = std::min({block, buffer.size(), text.size() - at});
        std::memcpy(buffer.data(), text.data() + at, count);
        at += count;
        return count;
      },
      [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

TEST(LineSplitter, BreaksAndTheEndOfTheStreamInAnyBlockSize) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first\r\n\r\nsecond", {"first", "second"}},  // a line, CR LF twice, a last line without a break
      {"", {}},
      {"\n\r\n\r", {}},
      {"a\rb\nc\r\n", {"a", "b", "c"}},
      {"  spaced  \n", {"  spaced  "}},
      {"@@quorvel:{\"kind\":\"ready\"}\n", {"@@quorvel:{\"kind\":\"ready\"}"}},
  };
  for (const auto& c : cases) {
    for (std::size_t block : {1u, 2u, 3u, 7u, 4096u}) {
      SCOPED_TRACE(c.text + " in blocks of " + std::to_string(block));
      EXPECT_EQ(Split(c.text, block), c.lines);
    }
  }
}

TEST(LineSplitter, MalformedUtf8BecomesReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid stays
      {"a\xff"
       "b",
       "a" + kReplacement + "b"},
      {"\xc0\xaf", kReplacement + kReplacement},                            // overlong form
      {"\xed\xa0\x80x", kReplacement + kReplacement + kReplacement + "x"},  // surrogate
      {"cut \xe2\x82", "cut " + kReplacement},                              // sequence cut by the end of the stream
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    for (std::size_t block : {1u, 4096u}) {
      const auto lines = Split(c.text + "\n", block);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
      EXPECT_TRUE(protocol::IsValidUtf8(lines[0]));
    }
  }
}

// A megabyte line and output with no break at all come out in bounded pieces that add up to the original, and
// no character is cut in two.
TEST(LineSplitter, LongLinesComeInBoundedPiecesBetweenCharacters) {
  std::string megabyteLine;
  while (megabyteLine.size() < 1'000'000) megabyteLine += "x\xc3\xa9\xe2\x82\xac";  // 1, 2 and 3 bytes
  for (const std::string& text : {megabyteLine + "\nafter\n", std::string(1'000'001, 'y')}) {
    const auto lines = Split(text, 4096);
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), LineSplitter::kMaxLineBytes);
      EXPECT_TRUE(protocol::IsValidUtf8(line));
      joined += line;
    }
    std::string expected = text;
    std::erase(expected, '\n');
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace quorvel::core
