// quorvel-host: the headless host. Results go to standard output; errors go to standard error with exit
// status 1 (2 and above for command-line mistakes, as CLI11 reports them).
#include <csignal>
#include <exception>
#include <iostream>

#include "commands.h"
#include "host_options.h"
#include "quorvel/protocol/standard_descriptors.h"

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  if (!quorvel::protocol::OpenClosedStandardDescriptors("quorvel-host")) return 1;
  // A reader that goes away (quorvel-host ... | head -1) is an error on the write, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Quorvel headless host: profiles, settings, the device identity and hosting, from a terminal."};
  app.name("quorvel-host");
  app.require_subcommand(1);

  HostOptions options;
  app.add_option("--data-dir", options.dataDirectory,
                 "Application data directory (default: $XDG_DATA_HOME/quorvel, else ~/.local/share/quorvel)");

  AddProfileCommands(app, options);
  AddSettingsCommands(app, options);
  AddIdentityCommand(app, options);
  AddHostCommand(app, options);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << "quorvel-host: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
