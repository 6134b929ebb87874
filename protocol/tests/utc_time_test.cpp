// One moment in each of the forms the programs write times in.
#include "quorvel/protocol/utc_time.h"

#include <gtest/gtest.h>

namespace quorvel::protocol {
namespace {

using namespace std::chrono;

TEST(UtcTimeTest, OneMomentInEveryForm) {
  struct Case {
    UtcTimeForm form;
    const char* text;
  };
  const Case cases[] = {
      {.form = UtcTimeForm::kIsoMicroseconds, .text = "2026-03-04T05:06:07.089012+00:00"},
      {.form = UtcTimeForm::kIsoSeconds, .text = "2026-03-04T05:06:07Z"},
      {.form = UtcTimeForm::kLog, .text = "2026-03-04 05:06:07.089"},
      {.form = UtcTimeForm::kFileName, .text = "20260304T050607Z"},
  };
  // With nanoseconds, which every form cuts rather than rounds.
  const system_clock::time_point moment = sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 89012999ns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatUtcTime(moment, c.form), c.text);
  }
}

}  // namespace
}  // namespace quorvel::protocol
