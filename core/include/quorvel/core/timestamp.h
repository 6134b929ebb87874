#pragma once
// Points in time as the core keeps them: UTC, to the microsecond, written as ISO 8601 with an explicit offset
// (2026-12-14T12:17:43.123456+00:00). Microseconds make the text form round-trip exactly.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The current time, cut to microseconds.
Timestamp Now();

// Always six fractional digits and the offset +00:00.
std::string FormatTimestamp(Timestamp time);

// Accepts any offset (+hh:mm, -hh:mm, Z) and one to nine fractional digits (cut to microseconds); a time without
// an offset is taken as UTC. Nothing for any other text or an impossible date.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace quorvel::core
