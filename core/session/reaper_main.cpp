// quorvel-reaper: the reaper between a host and its server (quorvel/core/session/process_reaper.h). Only a host
// of Quorvel starts it, with the command line described there.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorvel/core/session/process_reaper.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace quorvel::core;
  if (argc <= kServerArgument) {
    constexpr const char kUsage[] = "quorvel-reaper is started by a Quorvel host for each server it runs\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
    return 2;
  }
  const auto descriptor = [argv](int at) { return static_cast<int>(std::strtol(argv[at], nullptr, 10)); };
  ReaperSetup setup{};
  setup.file = argv[kServerArgument];
  setup.argv = argv + kServerArgument;
  setup.envp = environ;
  setup.workingDirectory = argv[kWorkingDirectoryArgument][0] == '\0' ? nullptr : argv[kWorkingDirectoryArgument];
  setup.input = descriptor(kInputArgument);
  setup.output = descriptor(kOutputArgument);
  setup.error = descriptor(kErrorArgument);
  setup.report = descriptor(kReportArgument);
  setup.control = descriptor(kControlArgument);
  setup.host = static_cast<pid_t>(std::strtol(argv[kHostArgument], nullptr, 10));
  if (!BecomeReaper(setup.host)) {
    const ReaperReport failed{0, errno};
    [[maybe_unused]] const auto written = ::write(setup.report, &failed, sizeof failed);
    return 127;
  }
  RunReaper(setup);
}
