// quorvel-demo-server: a small chat lobby that Quorvel can host. Run with --help.
#include <fmt/format.h>
#include <csignal>
#include <string_view>
#include <vector>

#include "console_output.h"
#include "demo_options.h"
#include "demo_server.h"
#include "quorvel/protocol/standard_descriptors.h"
#include "test_switches.h"

int main(int argc, char** argv) {
  using namespace quorvel::demo;
  if (!quorvel::protocol::OpenClosedStandardDescriptors("quorvel-demo-server")) return 1;
  std::signal(SIGPIPE, SIG_IGN);  // a closed output pipe or client is an error to handle, not a reason to die
  const std::string_view program = argc > 0 ? argv[0] : "quorvel-demo-server";
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  DemoOptions options;
  try {
    options = ParseOptions(arguments);
  } catch (const UsageError& error) {
    fmt::print(stderr, "{}: {}\n{}", program, error.what(), UsageText(program));
    return 2;
  }
  if (options.help) {
    fmt::print("{}", UsageText(program));
    return 0;
  }

  if (options.testGrandchildSeconds > 0) {
    const int pid = SpawnPipeHolder(options.testGrandchildSeconds);
    fmt::print("test switch: process {} holds the output pipes for {} s\n", pid, options.testGrandchildSeconds);
  }
  if (options.testFloodLines > 0) FloodLines(options.testFloodLines);

  ConsoleOutput console(options.eventLines);
  DemoServer server(std::move(options), console);
  return server.Run();
}
