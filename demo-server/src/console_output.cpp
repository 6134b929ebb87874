/*
 * Prints console lines and, if enabled, JSON event lines on standard output. The event methods
 * build an object, ToLine makes it one line, and Event adds the marker and passes it to Line,
 * where both kinds of output meet.
 */
#include "console_output.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "contract.h"

namespace quorvel::demo {
namespace {

std::string ToLine(const nlohmann::ordered_json& event) {
  // Single line, exact member names; text that is not valid UTF-8 is replaced rather than thrown on.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void ConsoleOutput::Line(std::string_view text) {
  // Held across all three calls, so lines from different threads do not mix.
  std::lock_guard lock(gate_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleOutput::Event(const std::string& json) {
  if (!eventLines_) return;
  std::string line(contract::kEventMarker);
  line += json;
  Line(line);
}

void ConsoleOutput::LoadingEvent(double progress) {
  Event(ToLine({{"kind", contract::kLoadingKind}, {"progress", progress}}));
}

// The title needs no sanitising here: JSON escapes control characters, so a line break cannot
// split the event.
void ConsoleOutput::ReadyEvent(std::string_view title, int capacity) {
  Event(ToLine({{"kind", contract::kReadyKind}, {"text", title}, {"numberB", capacity}}));
}

void ConsoleOutput::NamesEvent(const std::vector<std::string>& names) {
  Event(ToLine({{"kind", contract::kNamesKind}, {"names", names}}));
}

std::string SanitiseOutsideText(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(ch);
    safe += (byte < 0x20 || byte == 0x7f) ? '?' : ch;
  }
  // "@@quorvel:" becomes "@@quorvel?:": readable, but no longer the marker.
  const std::string_view marker = contract::kEventMarker;
  for (auto at = safe.find(marker); at != std::string::npos; at = safe.find(marker, at + 1)) {
    safe.insert(at + marker.size() - 1, 1, '?');
  }
  return safe;
}

}  // namespace quorvel::demo
