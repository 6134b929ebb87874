#include "quorvel/core/session/server_supervisor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>

#include "quorvel/core/atomic_snapshot.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/session/strand_signal.h"
#include "quorvel/core/storage/json_line_codec.h"
#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kStartLogPrefix = "Starting server: ";
constexpr std::string_view kStartupOutputLogPrefix = "Server output: ";
constexpr std::string_view kExitLogText = "Server exited with code ";
constexpr std::string_view kLaunchFailureLogText = "Server launch failed";

// Returns a view into the caller's text. For " ab \n" the first kept index is 1 and the last is 2,
// so the length is 2 - 1 + 1 = 2.
std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

std::shared_future<void> AlreadyDone() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

// The shutdown command, then the server's own end.
asio::awaitable<void> GracefulStopAsync(ServerProcess& process) {
  process.WriteLine(contract::kShutdownCommand);
  co_await process.WaitForExitAsync();
}

}  // namespace

// One run of the server, from the start to the final state. On the strand.
struct ServerSupervisor::Run {
  Run(const SessionStrand& strand, std::chrono::milliseconds timeout)
      : stopTimeout(timeout), stopAsked(strand), endedHere(strand), ended(endedPromise.get_future().share()) {}

  std::shared_ptr<ServerProcess> process;  // none while it is being started
  bool stopRequested = false;
  bool killAtOnce = false;  // the stop found the server starting or loading
  bool killed = false;      // Kill came while the server was being started
  std::chrono::milliseconds stopTimeout;
  StrandSignal stopAsked;  // by StopAsync, BeginStop, the run's token or the destructor
  // The final state is stored: for coroutines on the strand, and for callers elsewhere.
  StrandSignal endedHere;
  std::promise<void> endedPromise;
  std::shared_future<void> ended;

  void End() {
    endedHere.Set();
    endedPromise.set_value();
  }
};

ServerSupervisor::ServerSupervisor(ServerProcessLauncher& launcher, SessionStrand strand)
    : launcher_(launcher),
      strand_(std::move(strand)),
      output_(kOutputLimit),
      state_(std::make_shared<const ServerState>(ServerStopped{})) {}

ServerSupervisor::~ServerSupervisor() {
  const std::shared_future<void> ended = RunOnStrand(strand_, [this] {
    if (!run_) return AlreadyDone();
    run_->stopRequested = true;  // so the end reads as a stop, not a crash
    run_->killAtOnce = true;
    run_->stopAsked.Set();
    return run_->ended;
  });
  ended.wait();
  // What was handed to the strand before has run by now (SendCommand, Kill).
  RunOnStrand(strand_, [] {});
}

// Reads the published copy without taking gate_, because StateChanged is raised with gate_ held
// and its handlers ask for the state.
ServerState ServerSupervisor::State() const { return *AtomicSnapshot(state_); }

std::vector<std::string> ServerSupervisor::GetOutputSnapshot() const {
  std::lock_guard lock(outputGate_);
  std::vector<std::string> lines;
  lines.reserve(outputCount_);
  for (std::size_t i = 0; i < outputCount_; ++i) lines.push_back(output_[(outputStart_ + i) % kOutputLimit]);
  return lines;
}

ServerSupervisor::OutputFollow ServerSupervisor::FollowOutput(Event<std::string>::Handler handler) {
  OutputFollow follow;
  std::lock_guard lock(outputGate_);
  follow.buffered.reserve(outputCount_);
  for (std::size_t i = 0; i < outputCount_; ++i) follow.buffered.push_back(output_[(outputStart_ + i) % kOutputLimit]);
  // A line added before this copy may still be on its way to the subscribers: that one is passed over.
  const std::uint64_t copied = linesAdded_;
  follow.subscription =
      outputReceived_.Subscribe([this, copied, handler = std::move(handler)](const std::string& line) {
        if (announcing_.load(std::memory_order_relaxed) > copied) handler(line);
      });
  return follow;
}

asio::awaitable<int> ServerSupervisor::RunAsync(ProcessStartSpec spec, std::stop_token stop,
                                                std::chrono::milliseconds stopTimeout) {
  auto running = RunProcessAsync(std::move(spec), std::move(stop), stopTimeout, {});
  co_return co_await std::move(running);
}

std::shared_future<int> ServerSupervisor::Launch(const ProcessStartSpec& spec, std::stop_token stop) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> startedResult = started->get_future();
  auto report = [started](std::exception_ptr error) {
    if (error)
      started->set_exception(error);
    else
      started->set_value();
  };
  std::shared_future<int> ended =
      asio::co_spawn(strand_, RunProcessAsync(spec, std::move(stop), kGracefulStopTimeout, std::move(report)),
                     asio::use_future)
          .share();
  startedResult.get();
  return ended;
}

asio::awaitable<int> ServerSupervisor::RunProcessAsync(ProcessStartSpec spec, std::stop_token stop,
                                                       std::chrono::milliseconds stopTimeout,
                                                       std::function<void(std::exception_ptr)> started) {
  std::shared_ptr<Run> run;
  try {
    if (run_) throw InvalidOperationError(std::string(kAlreadyRunningMessage));
    if (stop.stop_requested()) throw protocol::OperationCancelled();
    run = std::make_shared<Run>(strand_, stopTimeout);
    run_ = run;
    startupLinesLogged_ = 0;
    {
      std::lock_guard lock(outputGate_);
      outputStart_ = 0;
      outputCount_ = 0;
    }
    SetState(ServerStarting{});
    FileLog::Write(fmt::format("{}{} {}", kStartLogPrefix, spec.fileName, fmt::join(spec.arguments, " ")));
    // An error here reaches the caller with the state left at ServerStarting.
    auto starting = launcher_.StartAsync(std::move(spec), strand_);
    run->process = co_await std::move(starting);
  } catch (...) {
    if (run) {
      run_.reset();
      run->End();
    }
    if (started) started(std::current_exception());
    throw;
  }
  processLines_ = run->process->SubscribeOutputLines([this](ServerProcess::LineBatch lines) { OnProcessLines(lines); });
  if (started) started(nullptr);

  // A stop through the token reaches only the run, which outlives a request that comes late.
  std::stop_callback onStop(stop, [strand = strand_, weak = std::weak_ptr<Run>(run)] {
    asio::post(strand, [weak] {
      if (auto run = weak.lock()) run->stopAsked.Set();
    });
  });
  auto supervising = SuperviseAsync(run);
  co_return co_await std::move(supervising);
}

// Until the server has ended by itself, or has been stopped.
asio::awaitable<int> ServerSupervisor::SuperviseAsync(std::shared_ptr<Run> run) {
  ServerProcess& process = *run->process;
  if (run->killed) process.Kill();
  int exitCode = -1;
  const auto first = co_await (process.WaitForExitAsync() || run->stopAsked.WaitAsync());
  if (first.index() == 0) {
    exitCode = std::get<0>(first);
  } else {
    if (!run->stopRequested) RequestStop(*run, run->stopTimeout);  // asked through the run's token
    co_await StopProcessAsync(*run);
    exitCode = co_await process.WaitForExitAsync();
  }
  EndRun(*run, exitCode);
  co_return exitCode;
}

asio::awaitable<void> ServerSupervisor::StopProcessAsync(Run& run) {
  ServerProcess& process = *run.process;
  if (run.killAtOnce) {
    process.Kill();
    co_return;
  }
  const auto first = co_await (GracefulStopAsync(process) || protocol::TimeoutAsync(run.stopTimeout));
  if (first.index() == 1) process.Kill();
}

void ServerSupervisor::RequestStop(Run& run, std::chrono::milliseconds timeout) {
  run.stopRequested = true;
  run.stopTimeout = timeout;
  const auto state = State();
  run.killAtOnce =
      run.killAtOnce || std::holds_alternative<ServerStarting>(state) || std::holds_alternative<ServerLoading>(state);
  SetState(ServerStopping{});
  run.stopAsked.Set();
}

void ServerSupervisor::EndRun(Run& run, int exitCode) {
  FileLog::Write(fmt::format("{}{}", kExitLogText, exitCode));
  processLines_.Reset();
  run.process.reset();
  run_.reset();
  if (!run.stopRequested && exitCode != 0)
    SetState(ServerExited{exitCode});
  else
    SetState(ServerStopped{});
  run.End();
}

// One read's lines, in the server's order: event lines change the state, the others go into the console, so a
// console line is announced before the state that a later line brings.
void ServerSupervisor::OnProcessLines(ServerProcess::LineBatch lines) {
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = JsonLineCodec::TryDecode<ServerEvent>(lines[i]);
    if (!event) continue;
    AppendOutput(lines.subspan(plainFrom, i - plainFrom));
    HandleEvent(*event);
    plainFrom = i + 1;
  }
  AppendOutput(lines.subspan(plainFrom));
}

void ServerSupervisor::HandleEvent(const ServerEvent& event) {
  if (run_ && run_->stopRequested) return;
  if (event.kind == contract::kLoadingKind) {
    SetState(ServerLoading{event.progress.value_or(0)});
  } else if (event.kind == contract::kReadyKind) {
    SetState(ServerRunning{event.text.value_or(""), event.numberB.value_or(0), {}});
  } else if (event.kind == contract::kNamesKind) {
    const auto state = AtomicSnapshot(state_);
    if (const auto* running = std::get_if<ServerRunning>(state.get())) {
      SetState(running->WithNames(event.names.value_or(std::vector<std::string>{})));
    }
  }
}

// The lines go into the buffer under one hold of its gate, then to the subscribers one by one.
void ServerSupervisor::AppendOutput(ServerProcess::LineBatch lines) {
  if (lines.empty()) return;
  std::uint64_t first = 0;
  {
    std::lock_guard lock(outputGate_);
    for (const auto& line : lines) {
      if (outputCount_ < kOutputLimit) {
        output_[(outputStart_ + outputCount_) % kOutputLimit] = line;
        ++outputCount_;
      } else {
        // Full: the new line takes the oldest one's slot.
        output_[outputStart_] = line;
        outputStart_ = (outputStart_ + 1) % kOutputLimit;
      }
    }
    first = linesAdded_ + 1;
    linesAdded_ += lines.size();
  }
  const bool starting = std::holds_alternative<ServerStarting>(*AtomicSnapshot(state_));
  // Looked up after the lines are in the buffer: a FollowOutput that copied the buffer without them has
  // subscribed by now.
  const auto subscribers = outputReceived_.Current();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    announcing_.store(first + i, std::memory_order_relaxed);
    subscribers.Raise(lines[i]);
  }
  for (std::size_t i = 0; starting && i < lines.size() && startupLinesLogged_ < kStartupLogLimit; ++i) {
    ++startupLinesLogged_;
    FileLog::Write(fmt::format("{}{}", kStartupOutputLogPrefix, lines[i]));
  }
}

void ServerSupervisor::AppendOutput(const std::string& line) { AppendOutput(ServerProcess::LineBatch(&line, 1)); }

void ServerSupervisor::SendCommand(std::string_view line) {
  const auto trimmed = TrimWhiteSpace(line);
  if (trimmed.empty()) return;
  // Waited for, so the echo is in the console when this returns; the line itself is written on the strand.
  RunOnStrand(strand_, [this, text = std::string(trimmed)] {
    if (run_ && run_->process) run_->process->WriteLine(text);
    AppendOutput(fmt::format("{}{}", kEchoPrefix, text));
  });
}

std::shared_future<void> ServerSupervisor::BeginStop(std::chrono::milliseconds timeout) {
  return RunOnStrand(strand_, [this, timeout] {
    if (!run_ || run_->stopRequested) return AlreadyDone();
    RequestStop(*run_, timeout);
    return run_->ended;
  });
}

asio::awaitable<void> ServerSupervisor::StopAsync(std::chrono::milliseconds timeout) {
  const std::shared_ptr<Run> run = run_;
  if (!run || run->stopRequested) co_return;
  RequestStop(*run, timeout);
  co_await run->endedHere.WaitAsync();
}

void ServerSupervisor::Kill() {
  asio::post(strand_, [this] {
    if (!run_) return;
    if (run_->process)
      run_->process->Kill();
    else
      run_->killed = true;
  });
}

void ServerSupervisor::ReportLaunchFailure(const std::exception& error) {
  AppendOutput(ErrorText(error));
  FileLog::Write(kLaunchFailureLogText, error);
  SetState(ServerExited{-1});
}

void ServerSupervisor::ReportLaunchFailure(const std::exception_ptr& error) {
  try {
    // Rethrowing a null pointer is undefined, so null takes the "unknown error" path, as do
    // exceptions not derived from std::exception.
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
  state_.store(stored);
  stateChanged_.Raise(*stored);
}

}  // namespace quorvel::core
