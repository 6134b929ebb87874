/*
 * Turns timestamps into ISO text and back, in UTC. ParseTimestamp walks the text once from left to
 * right with a shared position that the small readers move forward, and gives nothing as soon as a
 * part does not fit. Ranges are checked at the end, when all the numbers are known.
 */
#include "quorvel/core/timestamp.h"

#include <charconv>

#include "quorvel/protocol/utc_time.h"

namespace quorvel::core {
namespace {

using namespace std::chrono;

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> ReadNumber(std::string_view text, std::size_t& pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moves on only after all digits were read; a failure leaves `pos` where it was.
  pos += digits;
  return value;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The offset east of UTC; nothing when the text there is not an offset.
std::optional<minutes> ReadOffset(std::string_view text, std::size_t& pos) {
  // Text that ends without an offset is taken as UTC.
  if (pos == text.size()) return minutes(0);
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
    return minutes(0);
  }
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  auto hours = ReadNumber(text, pos, 2);
  if (!hours || !Expect(text, pos, ':')) return std::nullopt;
  auto mins = ReadNumber(text, pos, 2);
  if (!mins || *hours > 23 || *mins > 59) return std::nullopt;
  // The sign covers hours and minutes alike: "-05:30" is -(5 * 60 + 30) = -330 minutes.
  return minutes(sign * (*hours * 60 + *mins));
}

}  // namespace

// Cut to microseconds, the finest step that ParseTimestamp keeps.
Timestamp Now() { return floor<microseconds>(system_clock::now()); }

std::string FormatTimestamp(Timestamp time) {
  return protocol::FormatUtcTime(time, protocol::UtcTimeForm::kIsoMicroseconds);
}

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  std::size_t pos = 0;
  auto y = ReadNumber(text, pos, 4);
  if (!y || !Expect(text, pos, '-')) return std::nullopt;
  auto mo = ReadNumber(text, pos, 2);
  if (!mo || !Expect(text, pos, '-')) return std::nullopt;
  auto d = ReadNumber(text, pos, 2);
  if (!d || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  auto h = ReadNumber(text, pos, 2);
  if (!h || !Expect(text, pos, ':')) return std::nullopt;
  auto mi = ReadNumber(text, pos, 2);
  if (!mi || !Expect(text, pos, ':')) return std::nullopt;
  auto s = ReadNumber(text, pos, 2);
  if (!s) return std::nullopt;

  long long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the sixth are counted but dropped, not rounded: ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales a short fraction up to microseconds: ".25" is read as 25 and, after four more tens,
    // is 250000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  auto offset = ReadOffset(text, pos);
  // Anything left after the offset makes the whole text invalid.
  if (!offset || pos != text.size()) return std::nullopt;

  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // `ok` knows the length of each month, so 30 February is refused; so is a leap second written as
  // 60.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + microseconds(micros);
  // The offset is east of UTC, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  return Timestamp(local - *offset);
}

}  // namespace quorvel::core
