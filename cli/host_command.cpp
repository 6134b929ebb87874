// quorvel-host host: runs one profile's server for the internet until Ctrl-C, SIGTERM or SIGHUP, a closed output,
// or the server's end.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "console_input.h"
#include "line_output.h"
#include "quorvel/core/services/install_layout.h"
#include "quorvel/core/services/version.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/server_state_json.h"
#include "quorvel/core/session/server_supervisor.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"
#include "quorvel/core/tunnel/tunnel_state_json.h"
#include "quorvel/protocol/errors.h"
#include "runtime_preparation.h"
#include "signal_watcher.h"
#include "status_text.h"
#include "stored_documents.h"
#include "terminal_text.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// How often the wait for the end looks at the output, which a quiet session never writes to.
constexpr int kOutputPollMs = 200;
// How long the host waits at its end for a reader that does not take its last lines.
constexpr int kDefaultOutputTimeoutSeconds = 5;

struct HostCommandOptions {
  std::string profileId;
  std::string bundle;
  std::string runtimeDirectory;
  std::string relay;
  bool json = false;
  int stopTimeoutSeconds =
      static_cast<int>(std::chrono::ceil<std::chrono::seconds>(core::ServerSupervisor::kGracefulStopTimeout).count());
  int outputTimeoutSeconds = kDefaultOutputTimeoutSeconds;
};

std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// One snapshot as one JSON record, for --json.
std::string SnapshotLine(const core::SessionSnapshot& s) {
  ordered_json j;
  j["server"] = core::json::ToJson<core::json::JsonLineOptions>(s.serverState);
  j["tunnel"] = core::json::ToJson<core::json::JsonLineOptions>(s.tunnelState);
  auto address = s.PublicAddress();
  j["publicAddress"] = address ? ordered_json(*address) : ordered_json(nullptr);
  j["profileId"] = s.activeEntry ? ordered_json(s.activeEntry->profile.id) : ordered_json(nullptr);
  if (s.serverGivenUp) j["serverGivenUp"] = true;
  return Dump(j);
}

std::string ClientVersion() { return core::Version::OfThisBuild().ToString(); }

// Why the server will not run again, for the last line.
std::string GiveUpText(const core::SessionSnapshot& s, bool autoRestart) {
  const auto* exited = std::get_if<core::ServerExited>(&s.serverState);
  if (exited != nullptr && exited->exitCode == -1) return "the server could not be started (see the line above)";
  const std::string code = exited ? std::to_string(exited->exitCode) : "?";
  if (!autoRestart) return "the server ended with exit code " + code + ", and automatic restarts are off";
  return "the server ended with exit code " + code + " after " +
         std::to_string(core::SessionManager::kMaxRestartsInWindow) + " restarts within ten minutes; not restarting";
}

// A line of the host's own: "host: ..." for a person, {"host": "..."} with --json.
std::string NoteLine(const std::string& text, bool json) {
  return json ? Dump(ordered_json{{"host", text}}) : "host: " + text;
}

// Standard output of the host: snapshots, console lines and notes from several threads, none of which ever waits
// for the reader (a stalled reader must not hold up a stop). A write that fails means that nobody reads any more
// (a closed pipe), which Closed then says.
class Printer {
 public:
  explicit Printer(bool json)
      : json_(json), output_(STDOUT_FILENO, [json](const std::string& note) { return NoteLine(note, json); }) {}
  void Note(const std::string& text) { Line(NoteLine(text, json_)); }
  void Line(std::string text) { output_.Write(std::move(text)); }
  bool Closed() const { return output_.Closed(); }
  // Gives the lines still waiting up to `timeout` to be taken by the reader, unless StopWaiting cuts it short.
  void Flush(std::chrono::seconds timeout) { output_.Flush(timeout); }
  void StopWaiting() { output_.StopWaiting(); }

 private:
  bool json_;
  LineOutput output_;
};

// One run of `host`, as named steps.
class HostRun {
 public:
  HostRun(const HostOptions& global, const HostCommandOptions& options, SignalWatcher& signals)
      : options_(options), signals_(signals), out_(options.json), paths_(global.Paths()) {
    // From the first moment: a second signal ends the server at once, whatever else is under way.
    signals_.OnRepeat([this] { OnRepeatedSignal(); });
  }
  ~HostRun() {
    // The last lines, while a second signal can still cut the wait short.
    out_.Flush(std::chrono::seconds(options_.outputTimeoutSeconds));
    signals_.OnRepeat({});
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  int Run() {
    const auto relay = ChosenRelay();
    CheckNotHosted();
    std::optional<core::RuntimeLayout> layout = PrepareRuntime();
    if (!layout) return Interrupted("the runtime was not unpacked");
    OpenStores();
    if (signals_.StopRequested()) return Interrupted("nothing was started");
    StartSession(*layout, relay);
    WaitForTheEnd();
    return StopSession();
  }

 private:
  // --relay when given, else QUORVEL_RELAY when set, checked before the long unpacking; without either, the
  // session takes the relay setting (else the built-in relay) when it starts.
  std::optional<core::RelayList> ChosenRelay() const {
    return core::RelayEndpoint::Override(options_.relay.empty() ? std::nullopt
                                                                : std::optional<std::string_view>(options_.relay));
  }

  // Early, before the long unpacking; the session start holds the lock itself.
  void CheckNotHosted() const { core::SessionManager::CheckNotHosted(paths_); }

  // Nothing when a signal stopped the unpacking; what was unpacked is then gone.
  std::optional<core::RuntimeLayout> PrepareRuntime() {
    if (!options_.runtimeDirectory.empty()) return core::RuntimeLayout::Load(options_.runtimeDirectory);
    const fs::path bundle =
        options_.bundle.empty() ? core::InstallLayout::OfThisProgram().BundlePath() : fs::path(options_.bundle);
    try {
      return cli::PrepareRuntime(paths_, bundle, ClientVersion(), std::cerr, signals_.Token());
    } catch (const protocol::OperationCancelled&) {
      return std::nullopt;
    }
  }

  void OpenStores() {
    profiles_.emplace(paths_);
    settings_.emplace(paths_);
    ReportBrokenSettings(*settings_, std::cerr);
    if (!profiles_->Find(options_.profileId)) {
      throw std::invalid_argument("no profile has the id '" + options_.profileId +
                                  "' (see: quorvel-host profile list)");
    }
  }

  void StartSession(const core::RuntimeLayout& layout, const std::optional<core::RelayList>& relay) {
    std::optional<std::string> launcherPath;
    if (auto launcher = core::InstallLayout::OfThisProgram().FindCompanion(core::InstallLayout::kLauncherName)) {
      launcherPath = launcher->string();
    }
    context_.emplace(paths_, layout, launcher_, launcherPath, ClientVersion(), *profiles_, *settings_);
    context_->setRelayEndpoint(relay);
    core::SessionTimings timings;
    timings.stopTimeout = std::chrono::seconds(options_.stopTimeoutSeconds);
    manager_.emplace(*context_, timings);
    snapshots_ = manager_->SnapshotChanged().Subscribe([this](const core::SessionSnapshot& s) { OnSnapshot(s); });
    console_ = manager_->Supervisor().OutputReceived().Subscribe([this](const std::string& line) {
      out_.Line(options_.json ? Dump(ordered_json{{"console", line}}) : "console: " + ForTerminal(line));
    });
    if (!manager_->Start(options_.profileId)) throw std::runtime_error("a session is already running");
    started_ = true;
    // A server that cannot start at all may have ended the session before Start returned, and its last snapshots
    // were published while started_ was still false: the stored snapshot decides as well.
    CheckForEnd(manager_->Snapshot());
    input_.emplace([this](const std::string& line) { manager_->Supervisor().SendCommand(line); },
                   [this](const std::string& note) { out_.Note(note); });
  }

  // Every snapshot with --json; else a line for a person whenever what it says changes.
  void OnSnapshot(const core::SessionSnapshot& s) {
    if (options_.json) {
      out_.Line(SnapshotLine(s));
    } else {
      std::lock_guard lock(statusLinesGate_);
      if (auto line = statusLines_.Next(s)) out_.Line(*line);
    }
    if (started_) CheckForEnd(s);
  }

  void CheckForEnd(const core::SessionSnapshot& s) {
    if (!s.activeEntry) {
      End(0, "");  // the server ended normally: the session is over
    } else if (s.serverGivenUp && std::holds_alternative<core::TunnelOffline>(s.tunnelState)) {
      // Once the tunnel has closed too: nothing is served at the public address any more.
      End(1, GiveUpText(s, settings_->Current().autoRestart));
    }
  }

  void End(int status, const std::string& why) {
    {
      std::lock_guard lock(endGate_);
      if (ended_) return;
      ended_ = true;
      status_ = status;
      endReason_ = why;
    }
    endChanged_.notify_all();
  }

  // Until the session ends, a stop is asked for, or nobody reads the output any more (checked every
  // kOutputPollMs, since a quiet session writes nothing that could fail).
  void WaitForTheEnd() {
    std::stop_callback onStop(signals_.Token(), [this] { endChanged_.notify_all(); });
    std::unique_lock lock(endGate_);
    while (!endChanged_.wait_for(lock, std::chrono::milliseconds(kOutputPollMs),
                                 [this] { return ended_ || signals_.StopRequested(); })) {
      if (out_.Closed() || OutputGone()) signals_.RequestStop("the output was closed");
    }
  }

  // A pipe whose reader has gone reports an error without anything being written to it.
  static bool OutputGone() {
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
  }

  int StopSession() {
    input_.reset();
    std::string reason;
    int status = 0;
    {
      // From here on the end is decided: what the stop itself publishes changes nothing.
      std::lock_guard lock(endGate_);
      ended_ = true;
      reason = endReason_;
      status = status_;
    }
    if (!reason.empty()) out_.Note(reason);
    if (manager_->Snapshot().IsServerActive()) {
      out_.Note("stopping (" + signals_.Reason() + "): the server has up to " +
                std::to_string(options_.stopTimeoutSeconds) + " s to save and end; Ctrl-C again ends it at once");
    }
    BeginStopping();
    manager_->Stop();
    return status;
  }

  // A signal after the first: a stop under way kills the server now, one still to come as soon as it begins, and
  // the host no longer waits for a reader to take its last lines.
  void OnRepeatedSignal() {
    out_.StopWaiting();
    std::lock_guard lock(killGate_);
    endAtOnce_ = true;
    if (stopping_) KillServer();
  }

  void BeginStopping() {
    std::lock_guard lock(killGate_);
    stopping_ = true;
    if (endAtOnce_) KillServer();
  }

  void KillServer() {
    out_.Note("ending the server now");
    manager_->Supervisor().Kill();
  }

  int Interrupted(const std::string& what) {
    std::cerr << "quorvel-host: stopped (" << signals_.Reason() << "); " << what << std::endl;
    return 0;
  }

  const HostCommandOptions& options_;
  SignalWatcher& signals_;
  Printer out_;
  // The plain lines: declared before the manager, whose snapshot handler uses them.
  std::mutex statusLinesGate_;
  StatusLines statusLines_;
  core::AppPaths paths_;
  std::optional<core::ProfileStore> profiles_;
  std::optional<core::SettingsService> settings_;
  // Declared before the manager: the processes it started die with it (their parent-death signal).
  core::SystemProcessLauncher launcher_;
  std::optional<core::CoreContext> context_;
  std::optional<core::SessionManager> manager_;
  core::EventSubscription snapshots_;
  core::EventSubscription console_;
  std::optional<ConsoleInput> input_;
  std::atomic<bool> started_{false};
  std::mutex endGate_;
  std::condition_variable endChanged_;
  bool ended_ = false;
  int status_ = 0;
  std::string endReason_;
  std::mutex killGate_;     // guards endAtOnce_ and stopping_
  bool endAtOnce_ = false;  // a second signal came
  bool stopping_ = false;   // the session's stop has begun
};

int RunHost(const HostOptions& global, const HostCommandOptions& options) {
  // First: every thread started later inherits the blocked signals, which the watcher alone takes.
  SignalWatcher signals;
  return HostRun(global, options, signals).Run();
}

}  // namespace

void AddHostCommand(CLI::App& app, const HostOptions& options) {
  auto command = std::make_shared<HostCommandOptions>();
  auto* host = app.add_subcommand(
      "host",
      "Host a profile's server for the internet until Ctrl-C, SIGTERM or the server's end. Prints a line "
      "whenever the server, its players or the public address change (\"join at HOST:PORT\"), and the "
      "server's console lines; lines typed on standard input go to the server's console. A second signal "
      "ends the server at once; exits with 1 when the server stopped for good.");
  host->add_option("PROFILE_ID", command->profileId, "The profile to host")->required();
  host->add_option("--bundle", command->bundle,
                   "Runtime bundle to unpack (default: the one that comes with quorvel-host)");
  host->add_option("--runtime-dir", command->runtimeDirectory, "Use an already unpacked runtime directory instead");
  host->add_option("--relay", command->relay,
                   "Relay as host:port#pin, or several separated by commas, tried in turn (default: "
                   "$QUORVEL_RELAY, else the relay setting (settings set relay), else the built-in one)");
  host->add_flag("--json", command->json, "Print each snapshot and console line as one JSON object per line");
  host->add_option("--stop-timeout", command->stopTimeoutSeconds,
                   "Seconds a graceful stop may take before a kill (default: " +
                       std::to_string(command->stopTimeoutSeconds) + ")")
      ->check(CLI::PositiveNumber);
  host->add_option("--output-timeout", command->outputTimeoutSeconds,
                   "Seconds the host waits at its end for a reader that does not take its last lines (default: " +
                       std::to_string(kDefaultOutputTimeoutSeconds) + ")")
      ->check(CLI::NonNegativeNumber);
  host->callback([&options, command] {
    int status = RunHost(options, *command);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace quorvel::cli
