#include "relay_command_line.h"

#include <CLI/CLI.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quorvel/relay/bind_address.h"

namespace quorvel::relay {
namespace {

using std::chrono::duration_cast;

// The options as they are typed: addresses and ranges as text, time limits as whole numbers of their unit. They
// become RelayOptions once the whole command line has been read and checked.
struct TypedOptions {
  explicit TypedOptions(const RelayOptions& defaults)
      : handshakeMs(defaults.handshakeTimeout.count()),
        attachMs(defaults.attachTimeout.count()),
        pingMs(defaults.pingInterval.count()),
        idleMs(defaults.idleTimeout.count()),
        registrationIntervalS(defaults.registrationInterval.count()),
        globalRegistrationIntervalS(defaults.globalRegistrationInterval.count()),
        provisionalS(defaults.provisionalReservation.count()),
        provisionalOnlineS(duration_cast<std::chrono::seconds>(defaults.provisionalOnline).count()),
        lapseDays(duration_cast<std::chrono::hours>(defaults.reservationLapse).count() / 24),
        reclaimMs(defaults.portReclaimInterval.count()),
        summaryMs(defaults.refusalSummaryInterval.count()),
        registryRetryMs(defaults.registryRetryInterval.count()),
        nodeClaimWaitMs(PostgresRegistry::kDefaultClaimWait.count()),
        drainS(defaults.streamDrainTimeout.count()),
        streamIdleS(defaults.streamIdleTimeout.count()),
        metricsTimeoutS(defaults.metricsTimeout.count()) {}

  std::string listen = "0.0.0.0:9990", portRange = "20000-20999", stateDir = "relay-state";
  long handshakeMs, attachMs, pingMs, idleMs, registrationIntervalS, globalRegistrationIntervalS, provisionalS;
  long provisionalOnlineS, lapseDays, reclaimMs, summaryMs, registryRetryMs, nodeClaimWaitMs, drainS, streamIdleS;
  long metricsTimeoutS;
  std::string metrics, logFormat = "text";
};

// The operator's commands, as registered on the app.
struct CommandSet {
  CLI::App* devices;
  CLI::App* ban;
  CLI::App* unban;
  CLI::App* forget;
};

// "FIRST-LAST" of --port-range into its two ports; a clear error otherwise.
std::pair<std::uint16_t, std::uint16_t> ParsePortRange(const std::string& text) {
  const std::size_t at = text.find('-');
  std::optional<std::uint16_t> first, last;
  if (at != std::string::npos) {
    first = ParsePort(std::string_view(text).substr(0, at));
    last = ParsePort(std::string_view(text).substr(at + 1));
  }
  if (!first || !last) {
    throw CLI::ValidationError("--port-range: '" + text + "' is not FIRST-LAST, two port numbers (0 to 65535)");
  }
  return {*first, *last};
}

// A count an operator may set (at least 1), shown with its default.
template <typename T>
void AddCount(CLI::App& app, const std::string& name, T& value, const std::string& description) {
  app.add_option(name, value, description)->capture_default_str()->check(CLI::PositiveNumber);
}

void AddPlaceOptions(CLI::App& app, RelayRun& run, TypedOptions& typed) {
  app.add_option("--listen", typed.listen,
                 "address and port for devices (TLS), HOST:PORT; an IPv6 address in brackets, [::]:9990")
      ->capture_default_str();
  app.add_option("--public-host", run.options.publicHost, "host name announced to devices")->capture_default_str();
  app.add_option("--public-bind", run.options.publicBind, "address the public ports are bound to (no port: ::, [::1])")
      ->capture_default_str();
  app.add_option("--port-range", typed.portRange, "public ports handed to devices, FIRST-LAST")->capture_default_str();
  app.add_option("--state-dir", typed.stateDir, "certificate, key, pin and device registry")->capture_default_str();
}

void AddRegistryOptions(CLI::App& app, RelayRun& run, TypedOptions& typed) {
  app.add_option("--registry", run.registry,
                 "a fleet's shared registry: a PostgreSQL address (postgresql://USER@HOST/DB; give a password with "
                 "PGPASSWORD or a password file, not here), in place of relay.db in the state directory; "
                 "needs --node");
  app.add_option("--node", run.node, "this relay's name in the fleet (letters, digits, '.', '_', '-'; up to 64)");
  app.add_option("--registry-connections", run.registryConnections,
                 "with --registry: connections to the database, each taking one call at a time")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--node-claim-wait-ms", typed.nodeClaimWaitMs,
                 "with --registry: how long a start waits for a relay of the same --node that has just ended to let "
                 "go of the name; one that still runs refuses this one")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--registry-retry-interval-ms", typed.registryRetryMs,
                 "an online mark the registry could not take is tried again this often")
      ->capture_default_str();
}

void AddServingOptions(CLI::App& app, RelayOptions& options, TypedOptions& typed) {
  app.add_option("--threads", options.threads, "threads that serve connections (default: one per core)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--handshake-timeout-ms", typed.handshakeMs, "TLS handshake and first frame limit")
      ->capture_default_str();
  app.add_option("--attach-timeout-ms", typed.attachMs, "how long a remote client waits for its stream")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", typed.pingMs, "keep-alive period on control connections")->capture_default_str();
  app.add_option("--idle-timeout-ms", typed.idleMs, "silence that drops a control connection")->capture_default_str();
  app.add_option("--stream-drain-timeout-s", typed.drainS,
                 "once one direction of a relayed stream has ended, how long the other may go on")
      ->capture_default_str();
  app.add_option("--stream-idle-timeout-s", typed.streamIdleS,
                 "a relayed stream with no byte either way for this long is closed (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
}

void AddBounds(CLI::App& app, RelayOptions& options) {
  AddCount(app, "--max-pending-streams", options.maxPendingStreamsPerDevice, "pending streams per device");
  AddCount(app, "--max-streams", options.maxStreamsPerDevice, "concurrent streams per device");
  AddCount(app, "--max-connections-per-address", options.maxConnectionsPerAddress,
           "control connections (devices) from one source address; a device's streams count against "
           "--max-streams instead");
  AddCount(app, "--max-unauthenticated-per-address", options.maxUnauthenticatedPerAddress,
           "connections from one address before their first frame; the oldest gives way");
  AddCount(app, "--max-remote-clients-per-address", options.maxRemoteClientsPerAddress,
           "remote clients from one address at the public ports");
  AddCount(app, "--max-pending-streams-per-address", options.maxPendingStreamsPerAddress,
           "remote clients from one address waiting for their stream");
  app.add_option("--max-connections", options.maxConnections,
                 "connections of every kind at once (default: from the open-file limit)")
      ->check(CLI::PositiveNumber);
  AddCount(app, "--max-devices", options.maxDevices, "devices holding a public port");
}

void AddRegistrationOptions(CLI::App& app, RelayOptions& options, TypedOptions& typed) {
  AddCount(app, "--registration-burst", options.registrationBurst, "new devices from one address at once");
  app.add_option("--registration-interval-s", typed.registrationIntervalS,
                 "then one more new device from that address per this many seconds")
      ->capture_default_str();
  AddCount(app, "--global-registration-burst", options.globalRegistrationBurst,
           "new devices from all addresses together at once");
  app.add_option("--global-registration-interval-s", typed.globalRegistrationIntervalS,
                 "then one more new device from any address per this many seconds")
      ->capture_default_str();
  app.add_option("--reservation-lapse-days", typed.lapseDays, "a device away this long gives its public port back")
      ->capture_default_str();
  app.add_option("--provisional-reservation-s", typed.provisionalS,
                 "a new device's public port goes back to the pool after this many seconds unless the device has "
                 "come back or stayed online for --provisional-online-s (0: its port at once)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--provisional-online-s", typed.provisionalOnlineS,
                 "a new device online this long keeps its port as if it had come back")
      ->capture_default_str();
  app.add_option("--port-reclaim-interval-ms", typed.reclaimMs,
                 "a device on a stand-in port tries its own port again this often")
      ->capture_default_str();
}

void AddReportingOptions(CLI::App& app, RelayOptions& options, TypedOptions& typed) {
  app.add_option("--refusal-summary-interval-ms", typed.summaryMs,
                 "repeated refusals are logged as one line per reason per interval")
      ->capture_default_str();
  app.add_option("--metrics", typed.metrics,
                 "serve Prometheus metrics at http://HOST:PORT/metrics (off unless given; no TLS: keep it private)");
  app.add_option("--metrics-timeout-s", typed.metricsTimeoutS,
                 "a metrics request not sent (or its answer not taken) in this time is closed")
      ->capture_default_str();
  AddCount(app, "--max-metrics-connections", options.metricsConnectionLimit,
           "metrics connections served at once; one more is closed at once");
  app.add_option("--log-format", typed.logFormat, "text, or json: one JSON object a line")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));
}

// The operator's commands; without one, the relay runs. They open the registry only, never the relay's lock, so
// they work while a relay runs on the same state directory.
CommandSet AddOperatorCommands(CLI::App& app, OperatorCommand& command) {
  app.require_subcommand(0, 1);
  RegistryLocation& where = command.where;
  auto addStateDir = [&where](CLI::App* subcommand) {
    auto* dir =
        subcommand->add_option("--state-dir", where.stateDir, "the state directory of the relay (holding relay.db)");
    auto* database = subcommand->add_option("--registry", where.database, "a fleet's PostgreSQL registry instead");
    dir->excludes(database);
    subcommand->add_option("--node", where.node, "with --registry: the relay whose ports are shown")->needs(database);
    subcommand->callback([&where] {
      if (where.stateDir.empty() && where.database.empty()) {
        throw CLI::ValidationError("--state-dir or --registry", "one of them is required");
      }
    });
  };
  CommandSet commands{};
  commands.devices = app.add_subcommand(
      "devices",
      "list the registered devices: id, public port, first and last seen (UTC; last seen to the hour), online, banned");
  addStateDir(commands.devices);
  commands.devices->add_flag("--json", command.json,
                             "print one JSON array of objects with \"id\", \"port\", \"firstSeen\" (null when not "
                             "known), \"lastSeen\", \"online\" and \"banned\"");
  commands.ban =
      app.add_subcommand("ban", "refuse a device; a running relay cuts it off (connection, ports, streams) in seconds");
  commands.unban = app.add_subcommand("unban", "let a banned device in again at its next hello");
  commands.forget =
      app.add_subcommand("forget", "delete a device that is offline: its port reservation and its identity go");
  for (CLI::App* subcommand : {commands.ban, commands.unban, commands.forget}) {
    subcommand->add_option("ID", command.deviceId, "the device id, 32 hexadecimal digits (as `devices` lists it)")
        ->required();
    addStateDir(subcommand);
  }
  return commands;
}

// Which command was given; nothing when none was.
std::optional<OperatorCommand::Kind> KindGiven(const CommandSet& commands) {
  if (*commands.devices) return OperatorCommand::Kind::ListDevices;
  if (*commands.ban) return OperatorCommand::Kind::Ban;
  if (*commands.unban) return OperatorCommand::Kind::Unban;
  if (*commands.forget) return OperatorCommand::Kind::Forget;
  return std::nullopt;
}

void CheckFleet(const RelayRun& run) {
  if (!run.registry.empty() && run.node.empty()) {
    throw CLI::ValidationError("--registry needs --node: each relay of a fleet has a name of its own");
  }
  if (!run.node.empty() && run.registry.empty()) throw CLI::ValidationError("--node is for a relay with --registry");
  if (!run.node.empty() && !IsValidNodeName(run.node)) {
    throw CLI::ValidationError("--node: '" + run.node +
                               "' is not a node name: 1 to 64 letters, digits, '.', '_' "
                               "or '-'");
  }
}

void CheckTimes(const TypedOptions& typed) {
  for (long value : {typed.handshakeMs, typed.attachMs, typed.pingMs, typed.idleMs, typed.registrationIntervalS,
                     typed.globalRegistrationIntervalS, typed.lapseDays, typed.reclaimMs, typed.summaryMs,
                     typed.metricsTimeoutS, typed.drainS, typed.provisionalOnlineS, typed.registryRetryMs}) {
    if (value <= 0) throw CLI::ValidationError("time limits and intervals must be positive");
  }
  if (typed.provisionalS > 0 && typed.provisionalOnlineS >= typed.provisionalS) {
    throw CLI::ValidationError(
        "--provisional-online-s must be below --provisional-reservation-s: a device online "
        "earns its port before its provisional time is up");
  }
}

// Reads the addresses and ports of the relay to run and checks what the options say together.
void ReadAndCheck(RelayRun& run, const TypedOptions& typed) {
  RelayOptions& options = run.options;
  const auto devicesAt = ParseHostAndPort("--listen", typed.listen);
  options.listenHost = devicesAt.host;
  options.listenPort = devicesAt.port;
  options.publicBind = ParseHost("--public-bind", options.publicBind);
  std::tie(options.portFirst, options.portLast) = ParsePortRange(typed.portRange);
  if (options.portFirst == 0 || options.portFirst > options.portLast) {
    throw CLI::ValidationError("--port-range: FIRST must be at least 1 and not above LAST");
  }
  if (options.maxUnauthenticatedPerAddress <= options.maxPendingStreamsPerDevice) {
    throw CLI::ValidationError(
        "--max-unauthenticated-per-address must be above --max-pending-streams: a device opens that many stream "
        "connections at once from its address");
  }
  CheckFleet(run);
  if (!typed.metrics.empty()) {
    const auto metricsAt = ParseHostAndPort("--metrics", typed.metrics);
    options.metricsEnabled = true;
    options.metricsHost = metricsAt.host;
    options.metricsPort = metricsAt.port;
  }
  CheckTimes(typed);
}

void ApplyTyped(RelayRun& run, const TypedOptions& typed) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  RelayOptions& options = run.options;
  options.stateDir = typed.stateDir;
  options.handshakeTimeout = milliseconds(typed.handshakeMs);
  options.attachTimeout = milliseconds(typed.attachMs);
  options.pingInterval = milliseconds(typed.pingMs);
  options.idleTimeout = milliseconds(typed.idleMs);
  options.registrationInterval = seconds(typed.registrationIntervalS);
  options.globalRegistrationInterval = seconds(typed.globalRegistrationIntervalS);
  options.provisionalReservation = seconds(typed.provisionalS);
  options.provisionalOnline = seconds(typed.provisionalOnlineS);
  options.reservationLapse = hours(24 * typed.lapseDays);
  options.portReclaimInterval = milliseconds(typed.reclaimMs);
  options.refusalSummaryInterval = milliseconds(typed.summaryMs);
  options.registryRetryInterval = milliseconds(typed.registryRetryMs);
  options.streamDrainTimeout = seconds(typed.drainS);
  options.streamIdleTimeout = seconds(typed.streamIdleS);
  options.metricsTimeout = seconds(typed.metricsTimeoutS);
  options.logFormat = typed.logFormat == "json" ? LogFormat::Json : LogFormat::Text;
  run.nodeClaimWait = milliseconds(typed.nodeClaimWaitMs);
}

}  // namespace

RelayCommandLine ParseRelayCommandLine(int argc, char** argv) {
  RelayRun run;
  TypedOptions typed(run.options);
  OperatorCommand command;
  CLI::App app{"quorvel-relay: gives Quorvel devices a public port and relays remote clients to them over TLS",
               "quorvel-relay"};
  app.footer(
      "SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the relay in order: its devices are marked offline and their\n"
      "connections closed, then it exits with status 0. A change of options takes a restart.");
  AddPlaceOptions(app, run, typed);
  AddRegistryOptions(app, run, typed);
  AddServingOptions(app, run.options, typed);
  AddBounds(app, run.options);
  AddRegistrationOptions(app, run.options, typed);
  AddReportingOptions(app, run.options, typed);
  const CommandSet commands = AddOperatorCommands(app, command);
  try {
    app.parse(argc, argv);
    if (const auto kind = KindGiven(commands)) {
      command.kind = *kind;
      return command;
    }
    ReadAndCheck(run, typed);
  } catch (const CLI::ParseError& e) {
    return ExitStatus{app.exit(e)};
  } catch (const std::invalid_argument& e) {
    return ExitStatus{app.exit(CLI::ValidationError(e.what()))};  // a value that is not an address, with its option
  }
  ApplyTyped(run, typed);
  return run;
}

}  // namespace quorvel::relay
