#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "quorvel/core/session/line_splitter.h"
#include "quorvel/core/session/strand_signal.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

// The exit code as a shell reports it: the status of a normal exit, 128 + the signal of a killed process.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole process. The signal is
// blocked on this thread for the write, and one that the write raised is taken off again before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_ && !wasPending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// One write(2) of `text` with SIGPIPE held off: the count written, or -1 with errno.
ssize_t WriteSome(int fd, std::string_view text) {
  SigpipeBlock block;
  const ssize_t count = ::write(fd, text.data(), text.size());
  if (count < 0 && errno == EPIPE) block.Raised();
  return count;
}

}  // namespace

// Everything the coroutines of one child share. Touched on the executor only, but for the event, the promise and
// what the constructor sets.
struct SystemServerProcess::State {
  State(asio::any_io_executor ex, Ids ids, int controlEnd, int in, int out, int err, ExitNotice how)
      : executor(ex),
        pid(ids.reaper),
        server(ids.server),
        control(controlEnd),
        notice(how),
        input(ex, in),
        output(ex, out),
        error(ex, err),
        readersDone(ex),
        exited(ex) {
    completion = exitPromise.get_future().share();
  }

  const asio::any_io_executor executor;
  const pid_t pid;  // the reaper's, which is what is waited for
  const pid_t server;
  int control;  // closed for a kill
  const ExitNotice notice;
  Descriptor input;
  Descriptor output;
  Descriptor error;
  Event<ServerProcess::LineBatch> lines;
  std::atomic<bool> readersStarted{false};
  // Counted from the start: a child that exits before anyone subscribed still has its output read (into the
  // first subscriber) before the exit code is published, or the exit code comes kOutputDrainTimeout late.
  int readersRunning = 2;
  StrandSignal readersDone;
  bool disposed = false;
  std::deque<std::string> pendingInput;
  bool writing = false;
  std::optional<int> exitCode;
  StrandSignal exited;
  std::promise<int> exitPromise;
  std::shared_future<int> completion;
};

namespace {

using State = SystemServerProcess::State;

// Unexpected failures of the coroutines below cannot reach anyone; each guards what it must itself.
void Spawn(const std::shared_ptr<State>& state, asio::awaitable<void> work) {
  asio::co_spawn(state->executor, std::move(work), asio::detached);
}

void ReaderFinished(State& state) {
  if (--state.readersRunning == 0) state.readersDone.Set();
}

// Reads one stream block by block into lines. The lines of each block are raised together, so the subscriber list
// is looked up once per block rather than once per line.
asio::awaitable<void> ReadOutputAsync(std::shared_ptr<State> state, Descriptor& stream) {
  std::vector<std::string> batch;
  std::size_t count = 0;
  LineSplitter splitter([&](std::string& line) {
    if (count == batch.size()) batch.emplace_back();
    batch[count++] = line;  // the slots keep their capacity from block to block
  });
  const auto raise = [&] {
    if (count > 0 && !state->disposed) state->lines.Raise(ServerProcess::LineBatch(batch.data(), count));
    count = 0;
  };
  std::array<char, LineSplitter::kReadBlockSize> block;
  try {
    for (;;) {
      auto [ec, got] =
          co_await stream.async_read_some(asio::buffer(block), asio::experimental::as_tuple(asio::use_awaitable));
      if (state->disposed) break;
      if (ec) {  // the end of the output; a read error ends this reader only
        splitter.Finish();
        raise();
        break;
      }
      splitter.Feed(std::string_view(block.data(), got));
      raise();
    }
  } catch (...) {
    // A failing handler ends this reader; the exit code is still published.
  }
  ReaderFinished(*state);
}

// The wait status of the child once it has ended and been reaped; nothing when it is not ours to reap (SIGCHLD
// ignored, or reaped by someone else).
std::optional<int> Reap(State& state) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(state.pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return std::nullopt;
  return done == state.pid ? status : -1;
}

asio::awaitable<int> WaitThroughPidfdAsync(State& state, int pidfd) {
  Descriptor watch(state.executor, pidfd);
  for (;;) {
    if (auto status = Reap(state)) co_return *status;
    co_await watch.async_wait(Descriptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Made before the first look, so that a SIGCHLD between the look and the wait is not missed.
asio::awaitable<int> WaitThroughChildSignalAsync(State& state) {
  asio::signal_set childSignal(state.executor, SIGCHLD);
  for (;;) {
    if (auto status = Reap(state)) co_return *status;
    co_await childSignal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// -1 for a child that was not ours to reap.
asio::awaitable<int> WaitForChildAsync(State& state) {
  int pidfd = -1;
  if (state.notice == ExitNotice::Pidfd) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state.pid, 0));
  const int status =
      pidfd >= 0 ? co_await WaitThroughPidfdAsync(state, pidfd) : co_await WaitThroughChildSignalAsync(state);
  co_return status < 0 ? -1 : ExitCodeOf(status);
}

// The reaper has nothing left to end once it has exited; a late Kill finds its pipe closed.
void CloseControl(State& state) {
  if (state.control >= 0) ::close(state.control);
  state.control = -1;
}

asio::awaitable<void> WatchExitAsync(std::shared_ptr<State> state) {
  const int exitCode = co_await WaitForChildAsync(*state);
  CloseControl(*state);
  if (!state->readersDone.IsSet()) {
    asio::steady_timer drainLimit(state->executor, SystemServerProcess::kOutputDrainTimeout);
    co_await (state->readersDone.WaitAsync() ||
              drainLimit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  state->exitCode = exitCode;
  state->exited.Set();
  state->exitPromise.set_value(exitCode);
}

// Writes one line within kWriteTimeout; what does not fit by then is dropped. False when standard input is gone.
asio::awaitable<bool> WriteLineAsync(State& state, const std::string& text) {
  const auto deadline = Clock::now() + SystemServerProcess::kWriteTimeout;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = WriteSome(state.input.native_handle(), std::string_view(text).substr(done));
    if (count >= 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return false;
    // A server that does not read its input: wait for room, but not for long.
    asio::steady_timer limit(state.executor, deadline);
    const auto first =
        co_await (state.input.async_wait(Descriptor::wait_write, asio::experimental::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return true;
  }
  co_return true;
}

asio::awaitable<void> WriteInputAsync(std::shared_ptr<State> state) {
  while (!state->pendingInput.empty() && !state->disposed) {
    const std::string text = std::move(state->pendingInput.front());
    state->pendingInput.pop_front();
    if (!co_await WriteLineAsync(*state, text)) state->pendingInput.clear();
  }
  state->writing = false;
}

}  // namespace

SystemServerProcess::SystemServerProcess(asio::any_io_executor executor, Ids ids, int control, int standardInput,
                                         int standardOutput, int standardError, ExitNotice notice)
    : state_(std::make_shared<State>(std::move(executor), ids, control, standardInput, standardOutput, standardError,
                                     notice)) {
  Spawn(state_, WatchExitAsync(state_));
}

SystemServerProcess::~SystemServerProcess() {
  // Closing the streams ends their readers, closing the control pipe ends what still runs; the exit watcher
  // still reaps the reaper.
  asio::dispatch(state_->executor, [state = state_] {
    state->disposed = true;
    CloseControl(*state);
    std::error_code ignored;
    state->input.close(ignored);
    state->output.close(ignored);
    state->error.close(ignored);
  });
}

pid_t SystemServerProcess::Pid() const { return state_->server; }

EventSubscription SystemServerProcess::SubscribeOutputLines(LineBatchHandler handler) {
  auto subscription =
      state_->lines.Subscribe([handler = std::move(handler)](const LineBatch& lines) { handler(lines); });
  if (!state_->readersStarted.exchange(true)) {
    Spawn(state_, ReadOutputAsync(state_, state_->output));
    Spawn(state_, ReadOutputAsync(state_, state_->error));
  }
  return subscription;
}

asio::awaitable<int> SystemServerProcess::WaitForExitAsync() {
  const std::shared_ptr<State> state = state_;
  co_await state->exited.WaitAsync();
  co_return *state->exitCode;
}

std::shared_future<int> SystemServerProcess::Completion() { return state_->completion; }

void SystemServerProcess::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  asio::dispatch(state_->executor, [state = state_, text = std::move(text)]() mutable {
    if (state->disposed) return;
    state->pendingInput.push_back(std::move(text));
    if (state->writing) return;
    state->writing = true;
    Spawn(state, WriteInputAsync(state));
  });
}

void SystemServerProcess::Kill() {
  // The reaper kills, as only it knows when the server's group id is still the server's.
  asio::dispatch(state_->executor, [state = state_] { CloseControl(*state); });
}

}  // namespace quorvel::core
