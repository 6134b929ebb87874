#include "quorvel/core/session/server_supervisor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvel/core/atomic_snapshot.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/storage/json_line_codec.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {
namespace {

constexpr std::string_view kStartLogPrefix = "Starting server: ";
constexpr std::string_view kStartupOutputLogPrefix = "Server output: ";
constexpr std::string_view kExitLogText = "Server exited with code ";
constexpr std::string_view kLaunchFailureLogText = "Server launch failed";

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

ServerSupervisor::ServerSupervisor(ServerProcessLauncher& launcher, asio::any_io_executor executor)
    : launcher_(launcher),
      executor_(std::move(executor)),
      output_(kOutputLimit),
      stateUnderGate_(std::make_shared<const ServerState>(ServerStopped{})),
      state_(stateUnderGate_) {}

ServerState ServerSupervisor::State() const { return *AtomicSnapshot(state_); }

ServerSupervisor::~ServerSupervisor() {
  std::shared_ptr<ServerProcess> process;
  std::jthread monitor;
  std::jthread stopper;
  {
    std::lock_guard lock(gate_);
    process = process_;
    stopRequested_ = true;  // so the end reads as a stop, not a crash
    monitor = std::move(monitor_);
    stopper = std::move(stopper_);
  }
  if (process) process->Kill();
  process.reset();
  // Joined here, outside gate: both take it on their way out.
}

std::vector<std::string> ServerSupervisor::GetOutputSnapshot() const {
  std::lock_guard lock(gate_);
  std::vector<std::string> lines;
  lines.reserve(outputCount_);
  for (std::size_t i = 0; i < outputCount_; ++i) lines.push_back(output_[(outputStart_ + i) % kOutputLimit]);
  return lines;
}

ServerSupervisor::OutputFollow ServerSupervisor::FollowOutput(Event<std::string>::Handler handler) {
  std::lock_guard order(outputOrder_);
  OutputFollow follow;
  follow.buffered = GetOutputSnapshot();
  follow.subscription = outputReceived_.Subscribe(std::move(handler));
  return follow;
}

std::shared_future<int> ServerSupervisor::Launch(const ProcessStartSpec& spec,
                                                  const std::function<bool()>& mayStart) {
  std::unique_lock lock(gate_);
  if (process_) throw InvalidOperationError(std::string(kAlreadyRunningMessage));
  if (mayStart && !mayStart()) throw protocol::OperationCancelled();
  stopRequested_ = false;
  startupLinesLogged_ = 0;
  ClearOutput();
  SetState(ServerStarting{});
  FileLog::Write(fmt::format("{}{} {}", kStartLogPrefix, spec.fileName, fmt::join(spec.arguments, " ")));

  // An error here reaches the caller with the state left at ServerStarting.
  std::shared_ptr<ServerProcess> process = launcher_.Start(spec, executor_);
  process_ = process;
  const std::uint64_t run = ++run_;
  processLines_ =
      process->SubscribeOutputLines([this, run](ServerProcess::LineBatch lines) { OnProcessLines(run, lines); });

  std::promise<int> done;
  runDone_ = done.get_future().share();
  auto result = runDone_;
  std::jthread previous = std::exchange(
      monitor_, std::jthread([this, process, done = std::move(done)]() mutable {
        Monitor(std::move(process), std::move(done));
      }));
  lock.unlock();
  // The previous monitor has already stored its final state; it only has to finish.
  if (previous.joinable()) previous.join();
  return result;
}

void ServerSupervisor::Monitor(std::shared_ptr<ServerProcess> process, std::promise<int> done) {
  int exitCode = -1;
  try {
    exitCode = process->Completion().get();
  } catch (...) {
    // A process disposed without an exit code counts as a failed one.
  }
  FileLog::Write(fmt::format("{}{}", kExitLogText, exitCode));
  {
    std::lock_guard lock(gate_);
    processLines_.Reset();
    process_.reset();
    ++run_;  // lines still on their way from this process are dropped
    if (!stopRequested_ && exitCode != 0) SetState(ServerExited{exitCode});
    else SetState(ServerStopped{});
  }
  // Disposed outside gate: disposal waits for the readers, which may be waiting for gate.
  process.reset();
  done.set_value(exitCode);
}

// One read's lines, in order: event lines change the state, the others go into the console, all under one hold
// of gate; OutputReceived follows for each console line once gate is released.
void ServerSupervisor::OnProcessLines(std::uint64_t run, ServerProcess::LineBatch lines) {
  std::lock_guard order(outputOrder_);
  std::vector<char> shown(lines.size(), 0);
  std::size_t startupLines = 0;
  {
    std::lock_guard lock(gate_);
    if (run != run_) return;  // a line of an earlier process
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (auto event = JsonLineCodec::TryDecode<ServerEvent>(lines[i])) {
        HandleEvent(*event);
        continue;
      }
      shown[i] = 1;
      if (std::holds_alternative<ServerStarting>(*stateUnderGate_) && startupLinesLogged_ < kStartupLogLimit) {
        ++startupLinesLogged_;
        shown[i] = 2;
        ++startupLines;
      }
      AppendToBuffer(lines[i]);
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (shown[i] != 0) outputReceived_.Raise(lines[i]);
  }
  for (std::size_t i = 0; startupLines > 0 && i < lines.size(); ++i) {
    if (shown[i] == 2) {
      FileLog::Write(fmt::format("{}{}", kStartupOutputLogPrefix, lines[i]));
      --startupLines;
    }
  }
}

void ServerSupervisor::HandleEvent(const ServerEvent& event) {
  if (stopRequested_) return;
  if (event.kind == contract::kLoadingKind) {
    SetState(ServerLoading{event.progress.value_or(0)});
  } else if (event.kind == contract::kReadyKind) {
    SetState(ServerRunning{event.text.value_or(""), event.numberB.value_or(0), {}});
  } else if (event.kind == contract::kNamesKind) {
    if (const auto* running = std::get_if<ServerRunning>(stateUnderGate_.get())) {
      SetState(running->WithNames(event.names.value_or(std::vector<std::string>{})));
    }
  }
}

void ServerSupervisor::AppendToBuffer(const std::string& line) {
  if (outputCount_ < kOutputLimit) {
    output_[(outputStart_ + outputCount_) % kOutputLimit] = line;
    ++outputCount_;
  } else {
    // Full: the new line takes the oldest one's slot.
    output_[outputStart_] = line;
    outputStart_ = (outputStart_ + 1) % kOutputLimit;
  }
}

void ServerSupervisor::AppendOutput(const std::string& line) {
  std::lock_guard order(outputOrder_);
  {
    std::lock_guard lock(gate_);
    AppendToBuffer(line);
  }
  outputReceived_.Raise(line);
}

void ServerSupervisor::ClearOutput() {
  outputStart_ = 0;
  outputCount_ = 0;
}

void ServerSupervisor::SendCommand(std::string_view line) {
  const auto trimmed = TrimWhiteSpace(line);
  if (trimmed.empty()) return;
  std::shared_ptr<ServerProcess> process;
  {
    std::lock_guard lock(gate_);
    process = process_;
  }
  if (process) process->WriteLine(trimmed);
  AppendOutput(fmt::format("{}{}", kEchoPrefix, trimmed));
}

std::future<void> ServerSupervisor::BeginStop(std::chrono::milliseconds timeout) {
  std::promise<void> stopped;
  auto result = stopped.get_future();
  std::unique_lock lock(gate_);
  if (!process_ || stopRequested_) {
    stopped.set_value();
    return result;
  }
  stopRequested_ = true;
  const bool killAtOnce = std::holds_alternative<ServerStarting>(*stateUnderGate_) ||
                          std::holds_alternative<ServerLoading>(*stateUnderGate_);
  SetState(ServerStopping{});
  // The waiting happens on the stopper thread, so the caller (a UI thread) never blocks.
  std::jthread previous = std::exchange(
      stopper_, std::jthread([process = process_, runDone = runDone_, killAtOnce, timeout,
                              stopped = std::move(stopped)]() mutable {
        if (killAtOnce) process->Kill();
        else process->WriteLine(contract::kShutdownCommand);
        if (process->Completion().wait_for(timeout) != std::future_status::ready) process->Kill();
        process.reset();
        runDone.wait();  // the monitor has stored the final state
        stopped.set_value();
      }));
  lock.unlock();
  if (previous.joinable()) previous.join();
  return result;
}

asio::awaitable<int> ServerSupervisor::RunAsync(ProcessStartSpec spec, std::function<bool()> mayStart) {
  std::shared_future<int> ended = Launch(spec, mayStart);
  auto wait = [ended] { return ended.get(); };
  auto waited = RunBlockingAsync(std::move(wait));
  co_return co_await std::move(waited);
}

asio::awaitable<void> ServerSupervisor::StopAsync(std::chrono::milliseconds timeout) {
  auto wait = [stopped = BeginStop(timeout).share()] { stopped.get(); };
  auto waited = RunBlockingAsync(std::move(wait));
  co_await std::move(waited);
}

void ServerSupervisor::Kill() {
  std::shared_ptr<ServerProcess> process;
  {
    std::lock_guard lock(gate_);
    process = process_;
  }
  if (process) process->Kill();
}

void ServerSupervisor::ReportLaunchFailure(const std::exception& error) {
  AppendOutput(ErrorText(error));
  FileLog::Write(kLaunchFailureLogText, error);
  std::lock_guard lock(gate_);
  SetState(ServerExited{-1});
}

void ServerSupervisor::ReportLaunchFailure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("unknown error");
  } catch (const std::exception& failure) {
    ReportLaunchFailure(failure);
  } catch (...) {
    ReportLaunchFailure(std::runtime_error("unknown error"));
  }
}

void ServerSupervisor::SetState(ServerState state) {
  auto stored = std::make_shared<const ServerState>(std::move(state));
  stateUnderGate_ = stored;
  state_.store(stored);
  stateChanged_.Raise(*stored);
}

}  // namespace quorvel::core
