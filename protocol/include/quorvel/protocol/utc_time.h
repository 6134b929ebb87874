#pragma once
// Points in time written as their UTC calendar time: one function for every program of ours, in the form the place
// needs.
#include <chrono>
#include <string>

namespace quorvel::protocol {

enum class UtcTimeForm {
  kIsoMicroseconds,  // 2026-12-14T12:17:43.123456+00:00: times that files and records keep (they read back exactly)
  kIsoSeconds,       // 2026-12-14T12:17:43Z: the relay's log lines and device list
  kLog,              // 2026-12-14 12:17:43.123: the diagnostic log
  kFileName,         // 20261214T121743Z: in the name of a file set aside (no colons)
};

std::string FormatUtcTime(std::chrono::system_clock::time_point time, UtcTimeForm form);

}  // namespace quorvel::protocol
