// Texts on their way to Java: malformed UTF-8 mended as every Quorvel text is, characters beyond the basic plane
// as surrogate pairs.
#include "quorvel/android/java_text.h"

#include <gtest/gtest.h>

namespace quorvel::android {
namespace {

TEST(JavaTextTest, Utf8BecomesUtf16WithMalformedSequencesMendedAsEverywhere) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {.name = "ASCII", .utf8 = "Blue Harbor", .utf16 = u"Blue Harbor"},
      {.name = "two and three bytes", .utf8 = "\xc3\xa9\xe2\x82\xac", .utf16 = u"\u00e9\u20ac"},
      {.name = "beyond the basic plane", .utf8 = "\xf0\x9f\x98\x80", .utf16 = u"\U0001f600"},
      // One U+FFFD for a character cut short, not one per byte of it.
      {.name = "cut short before a letter",
       .utf8 = "\xe2\x82"
               "A",
       .utf16 = u"\ufffdA"},
      {.name = "cut short by the end", .utf8 = "a\xf0\x9f\x98", .utf16 = u"a\ufffd"},
      {.name = "stray continuation bytes", .utf8 = "\x80\xbf", .utf16 = u"\ufffd\ufffd"},
      {.name = "overlong form", .utf8 = "\xc0\xaf", .utf16 = u"\ufffd\ufffd"},
      {.name = "surrogate", .utf8 = "\xed\xa0\x80", .utf16 = u"\ufffd\ufffd\ufffd"},
      {.name = "beyond U+10FFFF", .utf8 = "\xf4\x90\x80\x80", .utf16 = u"\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16);
  }
}

}  // namespace
}  // namespace quorvel::android
