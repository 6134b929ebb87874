#pragma once
// Runs one hosted-server process at a time: keeps the last 400 console lines, sends console commands, turns the
// server's event lines into a ServerState, and stops the server gracefully (shutdown command, then a kill when
// it has not ended within the stop time-out).
//
// Everything happens on one strand: the process's output is read there, StateChanged and OutputReceived are
// raised there, in the order of the server's lines, and RunAsync and StopAsync are awaited there. State(),
// GetOutputSnapshot() and FollowOutput() may be called from any thread; SendCommand, Kill and BeginStop hand
// their work to the strand (SendCommand and BeginStop wait for it there, or do it at once on the strand itself).
// Launch and the destructor wait for the strand, so they are never called from its handlers.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/event.h"
#include "quorvel/core/session/process_start_spec.h"
#include "quorvel/core/session/server_event.h"
#include "quorvel/core/session/server_process.h"
#include "quorvel/core/session/server_state.h"
#include "quorvel/core/session/session_strand.h"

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

  // `launcher` must outlive the supervisor; the processes run on `strand`.
  ServerSupervisor(ServerProcessLauncher& launcher, SessionStrand strand);
  // Kills a process that still runs and waits until its run has ended (the end reads as a stop).
  ~ServerSupervisor();
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;

  const SessionStrand& Strand() const { return strand_; }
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

  // On the strand: starts the server (state ServerStarting, console emptied) and completes with its exit code
  // after the final state is stored. A run already under way raises InvalidOperationError with nothing changed,
  // and so does a `stop` that has fired, as OperationCancelled; a start error of the launcher propagates with
  // the state left at ServerStarting. When `stop` fires, the server is stopped as StopAsync(stopTimeout) would.
  asio::awaitable<int> RunAsync(ProcessStartSpec spec, std::stop_token stop = {},
                                std::chrono::milliseconds stopTimeout = kGracefulStopTimeout);
  // RunAsync from another thread: returns once the server has been started, raising what the start raised; the
  // result completes with the exit code.
  std::shared_future<int> Launch(const ProcessStartSpec& spec, std::stop_token stop = {});

  // Sends the trimmed line to the server, if one runs, and echoes it to the console before it returns. A line
  // that is empty or only white space is ignored.
  void SendCommand(std::string_view line);

  // Stops the server: a starting or loading one is killed at once, a running one is sent the shutdown command
  // and killed when it has not ended within `timeout`. The state is ServerStopping when this returns; the result
  // completes after the final state is stored, at once when nothing runs or a stop is already under way.
  std::shared_future<void> BeginStop(std::chrono::milliseconds timeout = kGracefulStopTimeout);
  // The same, awaited on the strand.
  asio::awaitable<void> StopAsync(std::chrono::milliseconds timeout = kGracefulStopTimeout);

  // Kills the running server and its process group now: for a stop that must not wait any longer. The state
  // ends as a stop's would, when one is under way, else as a crash's.
  void Kill();

  // On the strand: shows a failed start in the console and the log, and sets ServerExited(-1).
  void ReportLaunchFailure(const std::exception& error);
  void ReportLaunchFailure(const std::exception_ptr& error);

 private:
  struct Run;

  asio::awaitable<int> RunProcessAsync(ProcessStartSpec spec, std::stop_token stop,
                                       std::chrono::milliseconds stopTimeout,
                                       std::function<void(std::exception_ptr)> started);
  asio::awaitable<int> SuperviseAsync(std::shared_ptr<Run> run);
  asio::awaitable<void> StopProcessAsync(Run& run);
  void RequestStop(Run& run, std::chrono::milliseconds timeout);
  void EndRun(Run& run, int exitCode);
  void OnProcessLines(ServerProcess::LineBatch lines);
  void HandleEvent(const ServerEvent& event);
  void AppendOutput(ServerProcess::LineBatch lines);
  void AppendOutput(const std::string& line);
  void SetState(ServerState state);

  ServerProcessLauncher& launcher_;
  const SessionStrand strand_;

  // On the strand.
  std::shared_ptr<Run> run_;
  EventSubscription processLines_;
  int startupLinesLogged_ = 0;

  // The console buffer, read on any thread: a ring of kOutputLimit lines whose slots keep their capacity, so a
  // chatty server does not allocate per line. The gate is held only to change or copy it.
  mutable std::mutex outputGate_;
  std::vector<std::string> output_;
  std::size_t outputStart_ = 0;
  std::size_t outputCount_ = 0;
  std::uint64_t linesAdded_ = 0;
  // The number (1, 2, ...) of the console line being announced, so that FollowOutput passes over lines that its
  // copy of the buffer holds.
  std::atomic<std::uint64_t> announcing_{0};

  mutable std::atomic<std::shared_ptr<const ServerState>> state_;
  Event<ServerState> stateChanged_;
  Event<std::string> outputReceived_;
};

}  // namespace quorvel::core
