// quorvel-relay: gives devices a public port and relays remote clients to them over TLS.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <variant>

#include "quorvel/protocol/standard_descriptors.h"
#include "quorvel/relay/background_log.h"
#include "quorvel/relay/bind_address.h"
#include "quorvel/relay/relay_server.h"
#include "relay_command_line.h"
#include "relay_state.h"

namespace {

using namespace quorvel::relay;

// What a service manager, a terminal or an operator sends to end a program (SIGHUP: the terminal has gone). Each
// stops the relay in order, so that no device stays marked online in the registry.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Raises the soft open-file limit to the hard one: every connection costs a descriptor. Returns the soft limit.
rlim_t RaiseOpenFileLimit() {
  // A return of 0 means that the limit could not be read, and main then skips its comparison. If
  // only raising it fails, the old soft limit comes back.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // The hard limit stays as it is, and a process may raise its soft limit up to that without
    // special rights.
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

void WarnOfOpenFileLimit(const RelayServer& server, rlim_t openFiles, std::ostream& log) {
  const int connections = server.Options().maxConnections;
  const auto needed = static_cast<rlim_t>(connections) * 2;
  if (openFiles == 0 || needed <= openFiles) return;
  WriteLogLine(log, server.Options().logFormat, "warning", {},
               "warning: " + std::to_string(connections) + " connections can need " + std::to_string(needed) +
                   " open files, but the limit is " + std::to_string(openFiles));
}

void LogStart(const RelayRun& run, unsigned threads, const RelayServer& server, std::ostream& log) {
  std::string serving = "serving on " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
  if (!run.registry.empty()) {
    serving += " as node " + run.node + " of the fleet registered in " + RedactedRegistryAddress(run.registry);
  }
  const LogFormat format = run.options.logFormat;
  WriteLogLine(log, format, "start", {}, serving, {{"threads", std::to_string(threads), true}, {"node", run.node}});
  if (auto metricsPort = server.MetricsPort()) {
    WriteLogLine(log, format, "metrics", {},
                 "metrics at http://" + JoinHostPort(run.options.metricsHost, *metricsPort) + "/metrics",
                 {{"port", std::to_string(*metricsPort), true}});
  }
}

// What the operator needs to point devices here; a device is given host:port#pin (the relay setting,
// QUORVEL_RELAY, --relay).
void PrintHowDevicesConnect(const RelayRun& run, const RelayServer& server, const std::string& pin) {
  const auto listening = server.LocalEndpoint();
  std::cout << "pin: " << pin << "\n"
            << "listening: " << JoinHostPort(listening.address().to_string(), listening.port()) << "\n"
            << "devices connect with: " << JoinHostPort(run.options.publicHost, listening.port()) << "#" << pin
            << std::endl;
}

// One server on the relay's threads, a signal set that stops it in order, and the threads run until it has
// drained.
int RunRelay(const RelayRun& run, rlim_t openFiles, std::ostream& log) {
  RelayState state(run);
  RelayThreads threads(run.options.threads);
  RelayServer server(threads, run.options, state.Tls(), state.Registry(), log);
  WarnOfOpenFileLimit(server, openFiles, log);
  // Caught from here on, so that a stop right after the start still ends the relay in order, its log written.
  asio::signal_set signals(threads.Main());
  for (int stop : kStopSignals) signals.add(stop);
  signals.async_wait([&server](std::error_code, int) { server.Stop(); });
  server.Start();
  LogStart(run, threads.Count(), server, log);
  PrintHowDevicesConnect(run, server, state.Certificate().pin);
  threads.Run([&server] { return server.Drained(); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::protocol::OpenClosedStandardDescriptors("quorvel-relay")) return 1;
  const RelayCommandLine commandLine = ParseRelayCommandLine(argc, argv);
  if (const auto* status = std::get_if<ExitStatus>(&commandLine)) return status->code;
  if (const auto* command = std::get_if<OperatorCommand>(&commandLine)) {
    return RunOperatorCommand(*command, std::cout, std::cerr);
  }
  const RelayRun& run = std::get<RelayRun>(commandLine);
  // A reader of the log or of the pin that goes away must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const rlim_t openFiles = RaiseOpenFileLimit();
  BackgroundLog log(STDERR_FILENO, BackgroundLog::kDefaultQueueBytes, run.options.logFormat);
  try {
    return RunRelay(run, openFiles, log.Stream());
  } catch (const std::exception& e) {
    WriteLogLine(log.Stream(), run.options.logFormat, "fatal", {}, std::string("quorvel-relay: ") + e.what());
    return 1;
  }
}
