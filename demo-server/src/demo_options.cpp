/*
 * Turns the command line into a DemoOptions value and holds the usage text. ParseOptions walks the
 * arguments once, matching each against the known names; numeric values pass through ParseInteger,
 * which checks syntax and range together. Problems surface as UsageError, so a caller gets either
 * a complete set of options or an exception. Required options are checked after the walk, which
 * lets arguments come in any order.
 */
#include "demo_options.h"

#include <fmt/format.h>
#include <charconv>

#include "contract.h"

namespace quorvel::demo {
namespace {

// Accepts the text only if from_chars consumes all of it: "80x" stops early and is refused, as are
// an empty text, a leading space and a leading '+'. A number too big for Integer, such as 70000
// for the 16-bit port, comes back as an error rather than wrapped. Both bounds are inclusive and
// appear in the message.
template <typename Integer>
Integer ParseInteger(std::string_view option, std::string_view text, Integer min, Integer max) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(fmt::format("{} needs a whole number from {} to {}, not '{}'", option, min, max, text));
  }
  return value;
}

}  // namespace

// Options not given keep the defaults of DemoOptions, and a repeated option overwrites its earlier
// value. Text values are copied into strings and paths, so the result does not depend on the
// lifetime of the arguments.
DemoOptions ParseOptions(std::span<const std::string_view> arguments) {
  namespace c = contract;
  DemoOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    // Every option except the flags takes the next argument as its value, whatever it looks like.
    auto value = [&]() -> std::string_view {
      // Calling value() also moves the loop index, so it must run at most once per option. For
      // "--port 7000" at index 0 it returns argument 1 and leaves i at 1; the loop's own increment
      // then goes on to index 2.
      if (i + 1 >= arguments.size()) throw UsageError(fmt::format("{} needs a value", option));
      return arguments[++i];
    };
    if (option == c::kHostedFlag)
      options.hosted = true;
    else if (option == c::kHeadlessFlag)
      options.headless = true;
    else if (option == c::kEventLinesFlag)
      options.eventLines = true;
    else if (option == c::kPortOption)
      options.port = ParseInteger<std::uint16_t>(option, value(), 1, 65535);
    else if (option == c::kCapacityOption)
      options.capacity = ParseInteger(option, value(), 1, kMaxCapacity);
    else if (option == c::kConfigDirOption)
      options.configDirectory = std::string(value());
    else if (option == c::kLogDirOption)
      options.logDirectory = std::string(value());
    else if (option == c::kHomeOption)
      options.homeDirectory = std::string(value());
    else if (option == c::kDataFileOption)
      options.dataFile = std::string(value());
    else if (option == c::kNameOption)
      options.profileName = std::string(value());
    else if (option == c::kOptionAOption)
      options.optionA = ParseInteger(option, value(), INT32_MIN, INT32_MAX);
    else if (option == c::kOptionBOption)
      options.optionB = ParseInteger(option, value(), INT32_MIN, INT32_MAX);
    else if (option == c::kOptionCOption)
      options.optionC = std::string(value());
    else if (option == c::kExtraOption)
      options.extra = std::string(value());
    else if (option == "--test-exit-code")
      options.testExitCode = ParseInteger(option, value(), 0, 255);
    else if (option == "--test-exit-after-ms")
      options.testExitAfterMs = ParseInteger(option, value(), 0, 86'400'000);
    else if (option == "--test-ignore-shutdown")
      options.testIgnoreShutdown = true;
    else if (option == "--test-grandchild-seconds")
      options.testGrandchildSeconds = ParseInteger(option, value(), 1, 3600);
    else if (option == "--test-flood")
      options.testFloodLines = ParseInteger(option, value(), 0L, 1'000'000'000L);
    else if (option == "--help" || option == "-h")
      options.help = true;
    else
      throw UsageError(fmt::format("unknown option '{}'", option));
  }
  // Comes before the required checks so that --help works alone. The walk has still covered the
  // whole line, so an unknown option beside --help throws.
  if (options.help) return options;
  // 0 can stand for "not given" because the parser refuses it as a port: the allowed range starts
  // at 1.
  if (options.port == 0) throw UsageError(fmt::format("{} is required", c::kPortOption));
  // An empty value on the command line counts as missing too.
  if (options.dataFile.empty()) throw UsageError(fmt::format("{} is required", c::kDataFileOption));
  return options;
}

// {0} is the program name and {1} the capacity limit; a literal brace added to this text would
// have to be doubled for fmt. The default of 8 clients is plain text here and must be kept in step
// with DemoOptions::capacity.
std::string UsageText(std::string_view program) {
  return fmt::format(
      "usage: {0} --port PORT --data-file PATH [options]\n"
      "\n"
      "A small chat lobby on 127.0.0.1:PORT, hosted the way Quorvel hosts servers\n"
      "(docs/hosted-server-contract.md). A client's first line is its name; every later\n"
      "line goes to the others as 'name: text'. Console commands on standard input:\n"
      "list, say TEXT, kick NAME, help, shutdown.\n"
      "\n"
      "  --port PORT               TCP port on 127.0.0.1 (required)\n"
      "  --data-file PATH          chat history and counters (required; created when missing)\n"
      "  --capacity N              most clients at once, 1-{1} (default 8)\n"
      "  --name NAME               profile name, the title when the configuration has none\n"
      "  --config-dir DIR          reads DIR/serverconfig.json, banlist.txt, whitelist.txt\n"
      "  --event-lines             print @@quorvel: event lines for the host\n"
      "  --hosted, --headless      accepted: the host runs this server without a UI\n"
      "  --option-a N, --option-b N, --option-c WORD, --extra TEXT\n"
      "                            the profile's options; shown at start\n"
      "  --log-dir DIR, --home DIR accepted from the host; the log directory is created\n"
      "\n"
      "Switches for tests:\n"
      "  --test-exit-code CODE     exit with CODE (without saving) after --test-exit-after-ms\n"
      "  --test-exit-after-ms MS   delay for --test-exit-code (default 0)\n"
      "  --test-ignore-shutdown    answer 'shutdown' and keep running\n"
      "  --test-grandchild-seconds S  fork a process that holds the output pipes open S seconds\n"
      "  --test-flood N            print N plain lines as fast as possible at start\n"
      "  --help                    this text\n",
      program, kMaxCapacity);
}

}  // namespace quorvel::demo
