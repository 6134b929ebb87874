// quorvel-relay: gives devices a public port and relays remote clients to them over TLS.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "quorvel/protocol/standard_descriptors.h"
#include "quorvel/relay/background_log.h"
#include "quorvel/relay/bind_address.h"
#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/sqlite_registry.h"
#include "quorvel/relay/operator_commands.h"
#include "quorvel/relay/relay_server.h"

namespace {

// "FIRST-LAST" of --port-range into its two ports; a clear error otherwise.
std::pair<std::uint16_t, std::uint16_t> ParsePortRange(const std::string& text) {
  const std::size_t at = text.find('-');
  std::optional<std::uint16_t> first, last;
  if (at != std::string::npos) {
    first = quorvel::relay::ParsePort(std::string_view(text).substr(0, at));
    last = quorvel::relay::ParsePort(std::string_view(text).substr(at + 1));
  }
  if (!first || !last) {
    throw CLI::ValidationError("--port-range: '" + text + "' is not FIRST-LAST, two port numbers (0 to 65535)");
  }
  return {*first, *last};
}

// What a device is given to reach this relay, host:port#pin (the relay setting, QUORVEL_RELAY, --relay).
std::string DeviceAddress(const std::string& host, std::uint16_t port, const std::string& pin) {
  return quorvel::relay::JoinHostPort(host, port) + "#" + pin;
}

// What a service manager, a terminal or an operator sends to end a program (SIGHUP: the terminal has gone). Each
// stops the relay in order, so that no device stays marked online in the registry.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Raises the soft open-file limit to the hard one: every connection costs a descriptor. Returns the soft limit.
rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Holds the state directory for this process: two relays on one registry and one key would hand out the same
// ports and overwrite each other's files.
class StateDirectoryLock {
 public:
  explicit StateDirectoryLock(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw std::runtime_error("cannot use the state directory " + dir.string() + ": " + error.message());
    const auto path = dir / "relay.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw std::runtime_error("cannot use the state directory " + dir.string() + ": cannot open " + path.string() +
                               ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      char holder[32] = {};
      ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
      ::close(fd_);
      std::string pid = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string("another process");
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      throw std::runtime_error("the state directory " + dir.string() + " is in use by process " + pid);
    }
    const std::string self = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, self.data(), self.size(), 0) < 0) {
      // the lock holds all the same; the process number is only a courtesy
    }
  }
  ~StateDirectoryLock() { ::close(fd_); }
  StateDirectoryLock(const StateDirectoryLock&) = delete;
  StateDirectoryLock& operator=(const StateDirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::protocol::OpenClosedStandardDescriptors("quorvel-relay")) return 1;
  using quorvel::relay::RelayOptions;
  RelayOptions options;
  CLI::App app{"quorvel-relay: gives Quorvel devices a public port and relays remote clients to them over TLS",
               "quorvel-relay"};
  app.footer("SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the relay in order: its devices are marked offline and their\n"
             "connections closed, then it exits with status 0. A change of options takes a restart.");
  std::string listen = "0.0.0.0:9990", portRange = "20000-20999", stateDir = "relay-state";
  long handshakeMs = options.handshakeTimeout.count(), attachMs = options.attachTimeout.count();
  long pingMs = options.pingInterval.count(), idleMs = options.idleTimeout.count();
  long registrationIntervalS = options.registrationInterval.count();
  long globalRegistrationIntervalS = options.globalRegistrationInterval.count();
  long provisionalS = options.provisionalReservation.count();
  long provisionalOnlineS = std::chrono::duration_cast<std::chrono::seconds>(options.provisionalOnline).count();
  long lapseDays = std::chrono::duration_cast<std::chrono::hours>(options.reservationLapse).count() / 24;
  long reclaimMs = options.portReclaimInterval.count(), summaryMs = options.refusalSummaryInterval.count();
  long registryRetryMs = options.registryRetryInterval.count();
  int registryConnections = quorvel::relay::PostgresRegistry::kDefaultConnections;
  long nodeClaimWaitMs = quorvel::relay::PostgresRegistry::kDefaultClaimWait.count();
  long drainS = options.streamDrainTimeout.count(), streamIdleS = options.streamIdleTimeout.count();
  std::string metrics, logFormat = "text", registry, node;
  long metricsTimeoutS = options.metricsTimeout.count();
  app.add_option("--listen", listen,
                 "address and port for devices (TLS), HOST:PORT; an IPv6 address in brackets, [::]:9990")
      ->capture_default_str();
  app.add_option("--public-host", options.publicHost, "host name announced to devices")->capture_default_str();
  app.add_option("--public-bind", options.publicBind, "address the public ports are bound to (no port: ::, [::1])")
      ->capture_default_str();
  app.add_option("--port-range", portRange, "public ports handed to devices, FIRST-LAST")->capture_default_str();
  app.add_option("--state-dir", stateDir, "certificate, key, pin and device registry")->capture_default_str();
  app.add_option("--registry", registry,
                 "a fleet's shared registry: a PostgreSQL address (postgresql://USER@HOST/DB; give a password with "
                 "PGPASSWORD or a password file, not here), in place of relay.db in the state directory; "
                 "needs --node");
  app.add_option("--node", node, "this relay's name in the fleet (letters, digits, '.', '_', '-'; up to 64)");
  app.add_option("--registry-connections", registryConnections,
                 "with --registry: connections to the database, each taking one call at a time")
      ->capture_default_str()->check(CLI::Range(1, 64));
  app.add_option("--node-claim-wait-ms", nodeClaimWaitMs,
                 "with --registry: how long a start waits for a relay of the same --node that has just ended to let "
                 "go of the name; one that still runs refuses this one")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--registry-retry-interval-ms", registryRetryMs,
                 "an online mark the registry could not take is tried again this often")->capture_default_str();
  app.add_option("--threads", options.threads, "threads that serve connections (default: one per core)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--handshake-timeout-ms", handshakeMs, "TLS handshake and first frame limit")->capture_default_str();
  app.add_option("--attach-timeout-ms", attachMs, "how long a remote client waits for its stream")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", pingMs, "keep-alive period on control connections")->capture_default_str();
  app.add_option("--idle-timeout-ms", idleMs, "silence that drops a control connection")->capture_default_str();
  app.add_option("--stream-drain-timeout-s", drainS,
                 "once one direction of a relayed stream has ended, how long the other may go on")
      ->capture_default_str();
  app.add_option("--stream-idle-timeout-s", streamIdleS,
                 "a relayed stream with no byte either way for this long is closed (0: never)")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--max-pending-streams", options.maxPendingStreamsPerDevice, "pending streams per device")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-streams", options.maxStreamsPerDevice, "concurrent streams per device")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-connections-per-address", options.maxConnectionsPerAddress,
                 "control connections (devices) from one source address; a device's streams count against "
                 "--max-streams instead")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-unauthenticated-per-address", options.maxUnauthenticatedPerAddress,
                 "connections from one address before their first frame; the oldest gives way")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-remote-clients-per-address", options.maxRemoteClientsPerAddress,
                 "remote clients from one address at the public ports")->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-pending-streams-per-address", options.maxPendingStreamsPerAddress,
                 "remote clients from one address waiting for their stream")->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-connections", options.maxConnections,
                 "connections of every kind at once (default: from the open-file limit)")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-devices", options.maxDevices, "devices holding a public port")->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--registration-burst", options.registrationBurst, "new devices from one address at once")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--registration-interval-s", registrationIntervalS,
                 "then one more new device from that address per this many seconds")->capture_default_str();
  app.add_option("--global-registration-burst", options.globalRegistrationBurst,
                 "new devices from all addresses together at once")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--global-registration-interval-s", globalRegistrationIntervalS,
                 "then one more new device from any address per this many seconds")->capture_default_str();
  app.add_option("--reservation-lapse-days", lapseDays, "a device away this long gives its public port back")
      ->capture_default_str();
  app.add_option("--provisional-reservation-s", provisionalS,
                 "a new device's public port goes back to the pool after this many seconds unless the device has "
                 "come back or stayed online for --provisional-online-s (0: its port at once)")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--provisional-online-s", provisionalOnlineS,
                 "a new device online this long keeps its port as if it had come back")->capture_default_str();
  app.add_option("--port-reclaim-interval-ms", reclaimMs,
                 "a device on a stand-in port tries its own port again this often")->capture_default_str();
  app.add_option("--refusal-summary-interval-ms", summaryMs,
                 "repeated refusals are logged as one line per reason per interval")->capture_default_str();
  app.add_option("--metrics", metrics,
                 "serve Prometheus metrics at http://HOST:PORT/metrics (off unless given; no TLS: keep it private)");
  app.add_option("--metrics-timeout-s", metricsTimeoutS,
                 "a metrics request not sent (or its answer not taken) in this time is closed")->capture_default_str();
  app.add_option("--max-metrics-connections", options.metricsConnectionLimit,
                 "metrics connections served at once; one more is closed at once")->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--log-format", logFormat, "text, or json: one JSON object a line")
      ->capture_default_str()->check(CLI::IsMember({"text", "json"}));

  // The operator's commands; without one, the relay runs. They open the registry only, never the relay's lock,
  // so they work while a relay runs on the same state directory.
  app.require_subcommand(0, 1);
  quorvel::relay::RegistryLocation where;
  std::string deviceId;
  bool json = false;
  auto addStateDir = [&where](CLI::App* command) {
    auto* dir = command->add_option("--state-dir", where.stateDir, "the state directory of the relay (holding relay.db)");
    auto* database = command->add_option("--registry", where.database, "a fleet's PostgreSQL registry instead");
    dir->excludes(database);
    command->add_option("--node", where.node, "with --registry: the relay whose ports are shown")->needs(database);
    command->callback([&where] {
      if (where.stateDir.empty() && where.database.empty()) {
        throw CLI::ValidationError("--state-dir or --registry", "one of them is required");
      }
    });
  };
  CLI::App* devicesCommand = app.add_subcommand(
      "devices",
      "list the registered devices: id, public port, first and last seen (UTC; last seen to the hour), online, banned");
  addStateDir(devicesCommand);
  devicesCommand->add_flag("--json", json,
                           "print one JSON array of objects with \"id\", \"port\", \"firstSeen\" (null when not "
                           "known), \"lastSeen\", \"online\" and \"banned\"");
  CLI::App* banCommand =
      app.add_subcommand("ban", "refuse a device; a running relay cuts it off (connection, ports, streams) in seconds");
  CLI::App* unbanCommand = app.add_subcommand("unban", "let a banned device in again at its next hello");
  CLI::App* forgetCommand = app.add_subcommand(
      "forget", "delete a device that is offline: its port reservation and its identity go");
  for (CLI::App* command : {banCommand, unbanCommand, forgetCommand}) {
    command->add_option("ID", deviceId, "the device id, 32 hexadecimal digits (as `devices` lists it)")->required();
    addStateDir(command);
  }
  try {
    app.parse(argc, argv);
    // An operator's command opens the registry only: the relay's options play no part in it.
    if (app.get_subcommands().empty()) {
      const auto devicesAt = quorvel::relay::ParseHostAndPort("--listen", listen);
      options.listenHost = devicesAt.host;
      options.listenPort = devicesAt.port;
      options.publicBind = quorvel::relay::ParseHost("--public-bind", options.publicBind);
      std::tie(options.portFirst, options.portLast) = ParsePortRange(portRange);
      if (options.portFirst == 0 || options.portFirst > options.portLast) {
        throw CLI::ValidationError("--port-range: FIRST must be at least 1 and not above LAST");
      }
      if (options.maxUnauthenticatedPerAddress <= options.maxPendingStreamsPerDevice) {
        throw CLI::ValidationError(
            "--max-unauthenticated-per-address must be above --max-pending-streams: a device opens that many stream "
            "connections at once from its address");
      }
      if (!registry.empty() && node.empty()) {
        throw CLI::ValidationError("--registry needs --node: each relay of a fleet has a name of its own");
      }
      if (!node.empty() && registry.empty()) throw CLI::ValidationError("--node is for a relay with --registry");
      if (!node.empty() && !quorvel::relay::IsValidNodeName(node)) {
        throw CLI::ValidationError("--node: '" + node + "' is not a node name: 1 to 64 letters, digits, '.', '_' "
                                   "or '-'");
      }
      if (!metrics.empty()) {
        const auto metricsAt = quorvel::relay::ParseHostAndPort("--metrics", metrics);
        options.metricsEnabled = true;
        options.metricsHost = metricsAt.host;
        options.metricsPort = metricsAt.port;
      }
      for (long value : {handshakeMs, attachMs, pingMs, idleMs, registrationIntervalS, globalRegistrationIntervalS,
                         lapseDays, reclaimMs, summaryMs, metricsTimeoutS, drainS, provisionalOnlineS,
                         registryRetryMs}) {
        if (value <= 0) throw CLI::ValidationError("time limits and intervals must be positive");
      }
      if (provisionalS > 0 && provisionalOnlineS >= provisionalS) {
        throw CLI::ValidationError("--provisional-online-s must be below --provisional-reservation-s: a device online "
                                   "earns its port before its provisional time is up");
      }
    }
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::invalid_argument& e) {
    return app.exit(CLI::ValidationError(e.what()));  // a value that is not an address, with its option named
  }
  if (*devicesCommand) return quorvel::relay::ListDevices(where, json, std::cout, std::cerr);
  if (*banCommand || *unbanCommand) {
    return quorvel::relay::SetDeviceBanned(where, deviceId, bool(*banCommand), std::cout, std::cerr);
  }
  if (*forgetCommand) return quorvel::relay::ForgetDevice(where, deviceId, std::cout, std::cerr);
  options.stateDir = stateDir;
  options.handshakeTimeout = std::chrono::milliseconds(handshakeMs);
  options.attachTimeout = std::chrono::milliseconds(attachMs);
  options.pingInterval = std::chrono::milliseconds(pingMs);
  options.idleTimeout = std::chrono::milliseconds(idleMs);
  options.registrationInterval = std::chrono::seconds(registrationIntervalS);
  options.globalRegistrationInterval = std::chrono::seconds(globalRegistrationIntervalS);
  options.provisionalReservation = std::chrono::seconds(provisionalS);
  options.provisionalOnline = std::chrono::seconds(provisionalOnlineS);
  options.reservationLapse = std::chrono::hours(24 * lapseDays);
  options.portReclaimInterval = std::chrono::milliseconds(reclaimMs);
  options.refusalSummaryInterval = std::chrono::milliseconds(summaryMs);
  options.registryRetryInterval = std::chrono::milliseconds(registryRetryMs);
  options.streamDrainTimeout = std::chrono::seconds(drainS);
  options.streamIdleTimeout = std::chrono::seconds(streamIdleS);
  options.metricsTimeout = std::chrono::seconds(metricsTimeoutS);
  options.logFormat = logFormat == "json" ? quorvel::relay::LogFormat::Json : quorvel::relay::LogFormat::Text;

  // A reader of the log or of the pin that goes away must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const rlim_t openFiles = RaiseOpenFileLimit();
  quorvel::relay::BackgroundLog log(STDERR_FILENO, quorvel::relay::BackgroundLog::kDefaultQueueBytes,
                                    options.logFormat);
  try {
    StateDirectoryLock lock(options.stateDir);
    auto certificate = quorvel::relay::LoadOrCreateCertificate(options.stateDir, options.publicHost);
    const auto tls = quorvel::relay::MakeServerContext(certificate);
    const quorvel::relay::RegistryLimits limits{options.portFirst, options.portLast, options.maxDevices,
                                                options.reservationLapse, options.provisionalReservation};
    std::unique_ptr<quorvel::relay::DeviceRegistry> devices;
    if (registry.empty()) {
      devices = std::make_unique<quorvel::relay::SqliteRegistry>(options.stateDir / "relay.db", limits);
    } else {
      auto fleet = std::make_unique<quorvel::relay::PostgresRegistry>(registry, node, limits,
                                                                      std::chrono::system_clock::now,
                                                                      registryConnections);
      // Before anything of the node is touched (its online marks are cleared at the start): a relay that runs
      // under the same name keeps it, and this one ends here.
      fleet->ClaimNode(std::chrono::milliseconds(nodeClaimWaitMs));
      devices = std::move(fleet);
    }
    quorvel::relay::RelayThreads threads(options.threads);
    quorvel::relay::RelayServer server(threads, options, *tls, *devices, log.Stream());
    const auto needed = static_cast<rlim_t>(server.Options().maxConnections) * 2;
    if (openFiles != 0 && needed > openFiles) {
      quorvel::relay::WriteLogLine(log.Stream(), options.logFormat, "warning", {},
                                   "warning: " + std::to_string(server.Options().maxConnections) +
                                       " connections can need " + std::to_string(needed) +
                                       " open files, but the limit is " + std::to_string(openFiles));
    }
    // Caught from here on, so that a stop right after the start still ends the relay in order, its log written.
    asio::signal_set signals(threads.Main());
    for (int stop : kStopSignals) signals.add(stop);
    signals.async_wait([&](std::error_code, int) { server.Stop(); });
    server.Start();
    std::string serving = "serving on " + std::to_string(threads.Count()) +
                          (threads.Count() == 1 ? " thread" : " threads");
    if (!registry.empty()) {
      serving += " as node " + node + " of the fleet registered in " +
                 quorvel::relay::RedactedRegistryAddress(registry);
    }
    quorvel::relay::WriteLogLine(log.Stream(), options.logFormat, "start", {}, serving,
                                 {{"threads", std::to_string(threads.Count()), true}, {"node", node}});
    if (auto metricsPort = server.MetricsPort()) {
      quorvel::relay::WriteLogLine(log.Stream(), options.logFormat, "metrics", {},
                                   "metrics at http://" + quorvel::relay::JoinHostPort(options.metricsHost,
                                                                                      *metricsPort) + "/metrics",
                                   {{"port", std::to_string(*metricsPort), true}});
    }
    std::cout << "pin: " << certificate.pin << "\n"
              << "listening: "
              << quorvel::relay::JoinHostPort(server.LocalEndpoint().address().to_string(),
                                              server.LocalEndpoint().port()) << "\n"
              << "devices connect with: " << DeviceAddress(options.publicHost, server.LocalEndpoint().port(),
                                                           certificate.pin)
              << std::endl;
    threads.Run([&server] { return server.Drained(); });
  } catch (const std::exception& e) {
    quorvel::relay::WriteLogLine(log.Stream(), options.logFormat, "fatal", {},
                                 std::string("quorvel-relay: ") + e.what());
    return 1;
  }
  return 0;
}
