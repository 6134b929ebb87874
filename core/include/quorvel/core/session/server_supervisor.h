#pragma once
// Runs one hosted-server process at a time: keeps the last 400 console lines, sends console commands, turns the
// server's event lines into a ServerState, and stops the server gracefully (shutdown command, then a kill when
// it has not ended within the stop time-out).
//
// Threads: output lines arrive on the process's reader threads; the process is awaited on a monitor thread and
// a stop on a stopper thread (one each, owned here). StateChanged is raised synchronously while `gate` is held,
// so its handlers may take their own locks (the session manager's gate comes after this one) but must not call
// the locked operations of this class; State() takes no lock. OutputReceived is raised outside `gate`.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/core/event.h"
#include "quorvel/core/session/process_start_spec.h"
#include "quorvel/core/session/server_event.h"
#include "quorvel/core/session/server_process.h"
#include "quorvel/core/session/server_state.h"

namespace quorvel::core {

class ServerSupervisor {
 public:
  static constexpr std::chrono::milliseconds kGracefulStopTimeout{std::chrono::seconds(45)};
  static constexpr std::size_t kOutputLimit = 400;
  static constexpr std::string_view kAlreadyRunningMessage = "The server is already running";
  static constexpr std::string_view kEchoPrefix = "> ";
  // Console lines of a starting server also go to the log, so that start-up problems are found there; at most
  // this many per run, so that a server flooding its output cannot churn the size-capped log.
  static constexpr int kStartupLogLimit = 100;

  // `launcher` must outlive the supervisor; the processes run on `executor` (a strand).
  ServerSupervisor(ServerProcessLauncher& launcher, asio::any_io_executor executor);
  // Kills a process that still runs and waits for its end (at most the output-drain time of the process).
  ~ServerSupervisor();
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;

  ServerState State() const;
  Event<ServerState>& StateChanged() { return stateChanged_; }
  Event<std::string>& OutputReceived() { return outputReceived_; }

  // The buffered console lines, oldest first.
  std::vector<std::string> GetOutputSnapshot() const;

  // The buffered console lines and a subscription to every line after them, taken together: a line printed
  // meanwhile is in one or the other, never in both and never in neither.
  struct OutputFollow {
    std::vector<std::string> buffered;
    EventSubscription subscription;
  };
  OutputFollow FollowOutput(Event<std::string>::Handler handler);

  // Starts the server (state ServerStarting, console emptied). The result completes with the exit code after
  // the final state is stored. A process already present raises InvalidOperationError with nothing changed;
  // a start error of the launcher propagates with the state left at ServerStarting.
  // `mayStart`, when given, is asked under the gate just before anything changes; false raises
  // OperationCancelled with nothing changed. A stop that is decided before the question is then never followed by
  // a start, and one decided after it finds the process.
  std::shared_future<int> Launch(const ProcessStartSpec& spec, const std::function<bool()>& mayStart = {});
  // Launch, awaited until the server has ended: its exit code. The wait runs on a worker thread.
  asio::awaitable<int> RunAsync(ProcessStartSpec spec, std::function<bool()> mayStart = {});

  // Sends the trimmed line to the server, if one runs, and echoes it to the console. A line that is empty or
  // only white space is ignored.
  void SendCommand(std::string_view line);

  // Stops the server: a starting or loading one is killed at once, a running one is sent the shutdown command
  // and killed when it has not ended within `timeout`. Completes after the final state is stored; at once when
  // nothing runs or a stop is already under way.
  std::future<void> BeginStop(std::chrono::milliseconds timeout = kGracefulStopTimeout);
  // BeginStop, awaited. The wait runs on a worker thread.
  asio::awaitable<void> StopAsync(std::chrono::milliseconds timeout = kGracefulStopTimeout);

  // Kills the running server and its process group now: for a stop that must not wait any longer. The state
  // ends as a stop's would, when one is under way, else as a crash's.
  void Kill();

  // Shows a failed start in the console and the log, and sets ServerExited(-1).
  void ReportLaunchFailure(const std::exception& error);
  void ReportLaunchFailure(const std::exception_ptr& error);

 private:
  void Monitor(std::shared_ptr<ServerProcess> process, std::promise<int> done);
  void OnProcessLines(std::uint64_t run, ServerProcess::LineBatch lines);
  void HandleEvent(const ServerEvent& event);          // with gate held
  void AppendToBuffer(const std::string& line);        // with gate held
  void AppendOutput(const std::string& line);
  void SetState(ServerState state);  // with gate held
  void ClearOutput();                // with gate held

  ServerProcessLauncher& launcher_;
  asio::any_io_executor executor_;

  mutable std::mutex gate_;
  // Taken before gate_ and held while a console line is buffered and then announced, so that FollowOutput sees
  // each line exactly once. Recursive: a handler of OutputReceived may send a command, which echoes a line.
  mutable std::recursive_mutex outputOrder_;
  // The console buffer: a ring of kOutputLimit lines whose slots keep their capacity, so a chatty server does
  // not allocate per line.
  std::vector<std::string> output_;
  std::size_t outputStart_ = 0;
  std::size_t outputCount_ = 0;
  std::shared_ptr<ServerProcess> process_;
  EventSubscription processLines_;
  std::uint64_t run_ = 0;  // counts processes; lines of an earlier process are dropped
  bool stopRequested_ = false;
  int startupLinesLogged_ = 0;
  std::shared_ptr<const ServerState> stateUnderGate_;  // the state, read by code that holds gate
  std::shared_future<int> runDone_;
  std::jthread monitor_;
  std::jthread stopper_;

  // The state for readers without gate (StateChanged handlers run while it is held).
  mutable std::atomic<std::shared_ptr<const ServerState>> state_;
  Event<ServerState> stateChanged_;
  Event<std::string> outputReceived_;
};

}  // namespace quorvel::core
