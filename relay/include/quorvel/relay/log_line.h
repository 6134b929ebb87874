#pragma once
// The one way a relay log line is written: as text ("2026-12-14T12:17:43Z device ... online at ...", the time then
// the message) or as one JSON object a line, {"time": "...Z", "event": "...", "device": "...", "message": "...",
// ...}, for log collectors. Secrets never reach a log line in either form.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::relay {

enum class LogFormat { Text, Json };

// A value a JSON line carries beside its message (an address, a port, a count); text lines have it in the message.
// An empty value is left out.
struct LogField {
  std::string_view name;
  std::string value;
  bool number = false;  // written without quotes
};

// Writes one line and ends it, whole even when several threads log at once. `event` is a short fixed word per
// kind of line ("device-online", "refused"); `device` the device id in hex when the line is about one device,
// otherwise empty.
void WriteLogLine(std::ostream& log, LogFormat format, std::string_view event, std::string_view device,
                  std::string_view message, std::initializer_list<LogField> fields = {});

// Held while a line is written (recursive: a log may write a line of its own from inside one); whoever reads a
// log kept in memory (a test's string stream) takes it too.
std::recursive_mutex& LogLineLock();

// `seconds` since the epoch as the relay writes times, in UTC: "2026-12-14T12:17:43Z".
std::string UtcTime(std::int64_t seconds);

// The time now as the log writes it.
std::string LogTime();

}  // namespace quorvel::relay
