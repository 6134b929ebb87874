#pragma once
// Text from outside (profile names, server titles, console lines) made safe to print on a terminal: control
// characters, which could move the cursor, recolour or retitle the terminal, are shown escaped.
#include <string>
#include <string_view>

namespace quorvel::cli {

// C0 controls and DEL as \xNN (tab as \t), C1 controls (U+0080 to U+009F) as \u0080 and so on; everything else,
// UTF-8 included, as it is.
std::string ForTerminal(std::string_view text);

}  // namespace quorvel::cli
