#include "quorvel/protocol/utc_time.h"

#include <cstdio>

namespace quorvel::protocol {

std::string FormatUtcTime(std::chrono::system_clock::time_point time, UtcTimeForm form) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock(micros - day);
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto dayOfMonth = static_cast<unsigned>(date.day());
  const auto hours = static_cast<int>(clock.hours().count());
  const auto minutes = static_cast<int>(clock.minutes().count());
  const auto seconds = static_cast<int>(clock.seconds().count());
  const auto fraction = static_cast<long long>(clock.subseconds().count());
  char text[48];
  switch (form) {
    case UtcTimeForm::kIsoMicroseconds:
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", year, month, dayOfMonth, hours,
                    minutes, seconds, fraction);
      break;
    case UtcTimeForm::kIsoSeconds:
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, dayOfMonth, hours, minutes,
                    seconds);
      break;
    case UtcTimeForm::kLog:
      std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03lld", year, month, dayOfMonth, hours, minutes,
                    seconds, fraction / 1000);
      break;
    case UtcTimeForm::kFileName:
      std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", year, month, dayOfMonth, hours, minutes, seconds);
      break;
  }
  return text;
}

}  // namespace quorvel::protocol
