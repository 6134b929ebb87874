#pragma once
// Text from outside (profile names, server titles, console lines) made safe to print on a terminal: control
// characters, which could move the cursor, recolour or retitle the terminal, are shown escaped, and so are the
// bidirectional controls, which reorder what a terminal shows around them (a name that reads backwards, a title
// that turns the rest of its line around).
#include <string>
#include <string_view>

namespace quorvel::cli {

// C0 controls and DEL as \xNN (tab as \t); C1 controls (U+0080 to U+009F) and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \u0080, \u202e and so on; everything else, UTF-8
// included, as it is.
std::string ForTerminal(std::string_view text);

}  // namespace quorvel::cli
