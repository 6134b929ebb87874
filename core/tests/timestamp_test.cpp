/*
 * Checks the conversion between time points and date-time text both ways: formatting gives UTC
 * with six fraction digits, parsing brings an offset back to UTC and yields no value for text that
 * does not fit.
 */
#include "quorvel/core/timestamp.h"

#include <gtest/gtest.h>

namespace quorvel::core {
namespace {

using namespace std::chrono;

TEST(Timestamp, FormatsUtcWithMicrosecondsAndOffset) {
  const Timestamp time = sys_days(2026y / 12 / 14) + 12h + 17min + 43s + 123456us;
  EXPECT_EQ(FormatTimestamp(time), "2026-12-14T12:17:43.123456+00:00");
}

TEST(Timestamp, RoundTripsNow) {
  const Timestamp now = Now();
  // Holds only while Now() carries nothing finer than microseconds, since the text has no room for
  // more.
  EXPECT_EQ(ParseTimestamp(FormatTimestamp(now)), now);
}

TEST(Timestamp, AcceptsAnyOffset) {
  const Timestamp utc = sys_days(2026y / 12 / 14) + 12h;
  // 14:30 less 2:30 and 07:00 plus 5:00 both give 12:00; a text without an offset counts as UTC.
  EXPECT_EQ(ParseTimestamp("2026-12-14T14:30:00+02:30"), utc);
  EXPECT_EQ(ParseTimestamp("2026-12-14T07:00:00-05:00"), utc);
  EXPECT_EQ(ParseTimestamp("2026-12-14T12:00:00Z"), utc);
  EXPECT_EQ(ParseTimestamp("2026-12-14T12:00:00"), utc);
}

TEST(Timestamp, CutsLongFractionsToMicroseconds) {
  // The seventh digit is dropped, not rounded: the result is 123456, not 123457.
  EXPECT_EQ(ParseTimestamp("2026-12-14T12:00:00.1234567+00:00"), sys_days(2026y / 12 / 14) + 12h + 123456us);
  EXPECT_EQ(ParseTimestamp("2026-12-14T12:00:00.5Z"), sys_days(2026y / 12 / 14) + 12h + 500000us);
}

TEST(Timestamp, RejectsWhatIsNotADateTime) {
  for (const char* text : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-12-14 12:00:00Z", "2026-12-14T25:00:00Z",
                           "2026-12-14T12:00:00+0200", "2026-12-14T12:00:00.Z", "2026-12-14T12:00:00Zjunk"}) {
    EXPECT_FALSE(ParseTimestamp(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quorvel::core
