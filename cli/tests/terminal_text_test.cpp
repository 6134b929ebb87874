// Text from outside shown on a terminal: what a terminal would act on is shown escaped, everything else as it is.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::cli {
namespace {

TEST(TerminalTextTest, ControlsAndBidirectionalControlsAreShownEscapedAndOtherTextAsItIs) {
  // The cases use designated initializers, so these fields must stay in the order name, text,
  // shown.
  struct Case {
    const char* name;
    std::string text;
    // A doubled backslash here stands for one visible backslash in the result.
    std::string shown;
  };
  // clang-format off
  const Case cases[] = {
      {.name = "plain", .text = "Blue Harbor", .shown = "Blue Harbor"},
      {.name = "escape sequence", .text = "a\x1b[2Jb", .shown = "a\\x1b[2Jb"},
      {.name = "tab and delete", .text = "a\tb\x7f", .shown = "a\\tb\\x7f"},
      {.name = "C1 control", .text = "a\xc2\x9b" "2Jb", .shown = "a\\u009b2Jb"},
      {.name = "arabic letter mark", .text = "a\xd8\x9c" "b", .shown = "a\\u061cb"},
      {.name = "left-to-right mark", .text = "a\xe2\x80\x8e" "b", .shown = "a\\u200eb"},
      {.name = "right-to-left mark", .text = "a\xe2\x80\x8f" "b", .shown = "a\\u200fb"},
      {.name = "left-to-right embedding", .text = "a\xe2\x80\xaa" "b", .shown = "a\\u202ab"},
      {.name = "right-to-left embedding", .text = "a\xe2\x80\xab" "b", .shown = "a\\u202bb"},
      {.name = "pop directional formatting", .text = "a\xe2\x80\xac" "b", .shown = "a\\u202cb"},
      {.name = "left-to-right override", .text = "a\xe2\x80\xad" "b", .shown = "a\\u202db"},
      {.name = "right-to-left override", .text = "invoice\xe2\x80\xae" "fdp.exe",
       .shown = "invoice\\u202efdp.exe"},
      {.name = "left-to-right isolate", .text = "a\xe2\x81\xa6" "b", .shown = "a\\u2066b"},
      {.name = "right-to-left isolate", .text = "a\xe2\x81\xa7" "b", .shown = "a\\u2067b"},
      {.name = "first strong isolate", .text = "a\xe2\x81\xa8" "b", .shown = "a\\u2068b"},
      {.name = "pop directional isolate", .text = "a\xe2\x81\xa9" "b", .shown = "a\\u2069b"},
      {.name = "several in a row", .text = "\xe2\x80\xae\xe2\x81\xa6\xe2\x80\x8f", .shown = "\\u202e\\u2066\\u200f"},
      // Their neighbours are ordinary text.
      {.name = "arabic semicolon and letters", .text = "\xd8\x9b\xd8\xa7", .shown = "\xd8\x9b\xd8\xa7"},
      {.name = "zero-width joiner", .text = "a\xe2\x80\x8d" "b", .shown = "a\xe2\x80\x8d" "b"},
      {.name = "narrow no-break space", .text = "a\xe2\x80\xaf" "b", .shown = "a\xe2\x80\xaf" "b"},
      {.name = "letters and emoji",
       .text = "Z\xc3\xbcrich \xf0\x9f\x8e\xae",
       .shown = "Z\xc3\xbcrich \xf0\x9f\x8e\xae"},
      {.name = "a sequence cut short", .text = "a\xe2\x80", .shown = "a\xe2\x80"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide those after it; the name tells
    // which row failed.
    EXPECT_EQ(ForTerminal(c.text), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::cli
