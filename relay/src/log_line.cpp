#include "quorvel/relay/log_line.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "quorvel/protocol/utc_time.h"

namespace quorvel::relay {

std::string UtcTime(std::int64_t seconds) {
  return protocol::FormatUtcTime(std::chrono::sys_seconds(std::chrono::seconds(seconds)),
                                 protocol::UtcTimeForm::kIsoSeconds);
}

std::string LogTime() {
  return protocol::FormatUtcTime(std::chrono::system_clock::now(), protocol::UtcTimeForm::kIsoSeconds);
}

std::recursive_mutex& LogLineLock() {
  static std::recursive_mutex lock;
  return lock;
}

void WriteLogLine(std::ostream& log, LogFormat format, std::string_view event, std::string_view device,
                  std::string_view message, std::initializer_list<LogField> fields) {
  if (format == LogFormat::Text) {
    const std::string line = LogTime() + ' ' + std::string(message);
    std::lock_guard lock(LogLineLock());
    log << line << std::endl;
    return;
  }
  nlohmann::ordered_json line{{"time", LogTime()}, {"event", event}};
  if (!device.empty()) line["device"] = device;
  line["message"] = message;
  for (const LogField& field : fields) {
    if (field.value.empty()) continue;
    // A number that does not read as one stays text rather than breaking the line.
    nlohmann::ordered_json value =
        field.number ? nlohmann::ordered_json::parse(field.value, nullptr, false) : nlohmann::ordered_json(field.value);
    if (!value.is_number()) value = field.value;
    line[std::string(field.name)] = std::move(value);
  }
  // Bytes that are not UTF-8 (a peer's text) are replaced, so every line stays valid JSON.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(LogLineLock());
  log << text << std::endl;
}

}  // namespace quorvel::relay
