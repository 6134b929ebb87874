#pragma once
// Standard descriptors that a program was started without (`>&-`, `<&-`, `2>&-`, or a parent that closed them).
// Left closed, the first files the program opens take their numbers: its output is written into a lock file and
// its console input read from one. Every program of ours calls OpenClosedStandardDescriptors first in main.
#include <string_view>

namespace quorvel::protocol {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed (read-only for input, write-only for the two
// outputs); open ones are left alone. Call before anything opens a file. False, after a line on standard error
// (when that is open) naming `program`, when /dev/null cannot be opened; the program should then end with status
// 1 rather than run.
[[nodiscard]] bool OpenClosedStandardDescriptors(std::string_view program);

}  // namespace quorvel::protocol
