#pragma once
// Everything the server prints goes through here: console lines and event lines on standard output, one
// whole line per write, flushed at once so the host sees it while it happens.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::demo {

class ConsoleOutput {
 public:
  explicit ConsoleOutput(bool eventLines) : eventLines_(eventLines) {}

  // One console line. Text that came from outside must pass through SanitiseOutsideText first.
  void Line(std::string_view text);

  // Event lines; printed only when the host asked for them (--event-lines).
  void LoadingEvent(double progress);
  void ReadyEvent(std::string_view title, int capacity);
  void NamesEvent(const std::vector<std::string>& names);

 private:
  void Event(const std::string& json);

  const bool eventLines_;
  std::mutex gate_;
};

// Makes text from a client safe to print: control characters (which would end the host's line early)
// become '?', and the event marker is broken up so nobody can forge an event line.
std::string SanitiseOutsideText(std::string_view text);

}  // namespace quorvel::demo
