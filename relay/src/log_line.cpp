#include "quorvel/relay/log_line.h"

#include <cstdio>
#include <ctime>

namespace quorvel::relay {

std::string LogTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string JsonQuoted(std::string_view text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += escaped;
        } else {
          quoted += c;  // UTF-8 passes through; error texts are ASCII
        }
    }
  }
  quoted += '"';
  return quoted;
}

void WriteLogLine(std::ostream& log, LogFormat format, std::string_view event, std::string_view device,
                  std::string_view message, std::initializer_list<LogField> fields) {
  if (format == LogFormat::Text) {
    log << LogTime() << ' ' << message << std::endl;
    return;
  }
  std::string line = "{\"time\": " + JsonQuoted(LogTime()) + ", \"event\": " + JsonQuoted(event);
  if (!device.empty()) line += ", \"device\": " + JsonQuoted(device);
  line += ", \"message\": " + JsonQuoted(message);
  for (const LogField& field : fields) {
    if (field.value.empty()) continue;
    line += ", " + JsonQuoted(field.name) + ": " + (field.number ? field.value : JsonQuoted(field.value));
  }
  line += '}';
  log << line << std::endl;
}

}  // namespace quorvel::relay
