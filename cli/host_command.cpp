// quorvel-host host: runs one profile's server for the internet until Ctrl-C or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"
#include "runtime_preparation.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kClientVersion = "0.1.0";

struct HostCommandOptions {
  std::string profileId;
  std::string bundle;
  std::string runtimeDirectory;
  std::string relay;
  bool json = false;
  int stopTimeoutSeconds = 45;
};

fs::path ExecutableDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

ordered_json ServerJson(const core::ServerState& state) {
  ordered_json j;
  std::visit(
      [&j](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, core::ServerStopped>) j["kind"] = "ServerStopped";
        if constexpr (std::is_same_v<T, core::ServerStarting>) j["kind"] = "ServerStarting";
        if constexpr (std::is_same_v<T, core::ServerLoading>) {
          j["kind"] = "ServerLoading";
          j["progress"] = s.progress;
        }
        if constexpr (std::is_same_v<T, core::ServerRunning>) {
          j["kind"] = "ServerRunning";
          j["title"] = s.title;
          j["capacity"] = s.capacity;
          j["names"] = s.names;
        }
        if constexpr (std::is_same_v<T, core::ServerStopping>) j["kind"] = "ServerStopping";
        if constexpr (std::is_same_v<T, core::ServerExited>) {
          j["kind"] = "ServerExited";
          j["exitCode"] = s.exitCode;
        }
      },
      state);
  return j;
}

ordered_json TunnelJson(const core::TunnelState& state) {
  ordered_json j;
  std::visit(
      [&j](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, core::TunnelOffline>) j["kind"] = "TunnelOffline";
        if constexpr (std::is_same_v<T, core::TunnelConnecting>) {
          j["kind"] = "TunnelConnecting";
          j["attempt"] = s.attempt;
        }
        if constexpr (std::is_same_v<T, core::TunnelOnline>) {
          j["kind"] = "TunnelOnline";
          j["host"] = s.host;
          j["port"] = s.port;
          j["address"] = s.address;
        }
        if constexpr (std::is_same_v<T, core::TunnelRefused>) {
          j["kind"] = "TunnelRefused";
          j["reason"] = static_cast<int>(s.reason);
        }
      },
      state);
  return j;
}

std::string SnapshotLine(const core::SessionSnapshot& s, bool json) {
  if (json) {
    ordered_json j;
    j["server"] = ServerJson(s.serverState);
    j["tunnel"] = TunnelJson(s.tunnelState);
    auto address = s.PublicAddress();
    j["publicAddress"] = address ? ordered_json(*address) : ordered_json(nullptr);
    j["profileId"] = s.activeEntry ? ordered_json(s.activeEntry->profile.id) : ordered_json(nullptr);
    return j.dump();
  }
  std::string line = "server: " + core::ToString(s.serverState) + " | tunnel: " + core::ToString(s.tunnelState);
  if (auto* online = std::get_if<core::TunnelOnline>(&s.tunnelState)) {
    line += " | join with: nc " + online->host + " " + std::to_string(online->port);
  }
  return line;
}

// One writer at a time on standard output: snapshots, console lines and progress come from several threads.
class Printer {
 public:
  void Line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << std::endl;
  }

 private:
  std::mutex mutex_;
};

int RunHost(const HostOptions& global, const HostCommandOptions& options) {
  // Signals are taken by this thread alone, with sigwait; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  core::RelayEndpoint relay =
      options.relay.empty() ? core::RelayEndpoint::FromEnvironment() : core::RelayEndpoint::Parse(options.relay);
  core::AppPaths paths = global.Paths();
  Printer out;
  core::RuntimeLayout layout = [&] {
    if (!options.runtimeDirectory.empty()) return core::RuntimeLayout::Load(options.runtimeDirectory);
    fs::path bundle = options.bundle.empty() ? ExecutableDirectory() / ".." / "bundle" / "runtime-bundle.zip"
                                             : fs::path(options.bundle);
    return PrepareRuntime(paths, bundle, kClientVersion, std::cerr);
  }();

  core::ProfileStore profiles(paths);
  core::SettingsService settings(paths);
  if (!profiles.Find(options.profileId)) {
    throw std::invalid_argument("no profile has the id '" + options.profileId + "' (see: quorvel-host profile list)");
  }
  core::SystemProcessLauncher launcher;
  std::optional<std::string> launcherPath;
  if (fs::exists(ExecutableDirectory() / "launcher")) launcherPath = (ExecutableDirectory() / "launcher").string();
  core::CoreContext context(paths, layout, launcher, launcherPath, kClientVersion, profiles, settings);
  context.setRelayEndpoint(relay);
  core::SessionTimings timings;
  timings.stopTimeout = std::chrono::seconds(options.stopTimeoutSeconds);
  core::SessionManager manager(context, timings);

  std::atomic<bool> sessionOver{false};
  std::atomic<bool> started{false};
  auto snapshots = manager.SnapshotChanged().Subscribe([&](const core::SessionSnapshot& s) {
    out.Line(SnapshotLine(s, options.json));
    if (started && !s.activeEntry) sessionOver = true;  // the server ended normally: the session is over
  });
  auto console = manager.Supervisor().OutputReceived().Subscribe([&](const std::string& line) {
    if (options.json) {
      out.Line(ordered_json{{"console", line}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    } else {
      out.Line("console: " + line);
    }
  });
  if (!manager.Start(options.profileId)) throw std::runtime_error("a session is already running");
  started = true;

  // Every line typed on standard input goes to the server's console. The reader looks up every 200 ms so that
  // it can be joined before the session it feeds goes away.
  std::jthread input([&manager](std::stop_token stop) {
    std::string pending;
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 200) <= 0) continue;
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return;  // end of input: the session goes on until a signal
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        manager.Supervisor().SendCommand(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  });

  for (;;) {
    timespec tick{0, 200'000'000};
    int signal = sigtimedwait(&signals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (sessionOver) break;
  }
  input.request_stop();
  input.join();
  manager.Stop();
  return 0;
}

}  // namespace

void AddHostCommand(CLI::App& app, const HostOptions& options) {
  auto command = std::make_shared<HostCommandOptions>();
  auto* host = app.add_subcommand("host", "Host a profile's server for the internet until Ctrl-C or SIGTERM.");
  host->add_option("PROFILE_ID", command->profileId, "The profile to host")->required();
  host->add_option("--bundle", command->bundle,
                   "Runtime bundle to unpack (default: bundle/runtime-bundle.zip beside the bin directory)");
  host->add_option("--runtime-dir", command->runtimeDirectory, "Use an already unpacked runtime directory instead");
  host->add_option("--relay", command->relay, "Relay as host:port#pin (default: $QUORVEL_RELAY, else the built-in one)");
  host->add_flag("--json", command->json, "Print each snapshot and console line as one JSON object per line");
  host->add_option("--stop-timeout", command->stopTimeoutSeconds, "Seconds a graceful stop may take before a kill")
      ->check(CLI::PositiveNumber);
  host->callback([&options, command] {
    int status = RunHost(options, *command);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace quorvel::cli
