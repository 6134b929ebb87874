#pragma once
// The supervisor's view of one child process and of what starts it. SystemProcessLauncher implements both on
// the operating system; tests may put their own behind them.
//
// A process lives on one executor, a strand (or a single-threaded io_context) given at its start: its output
// handlers run there, WaitForExitAsync is awaited there, and writes and kills asked for on other threads are
// carried out there.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/core/event.h"
#include "quorvel/core/session/process_start_spec.h"

namespace quorvel::core {

class ServerProcess {
 public:
  using LineHandler = std::function<void(const std::string&)>;
  // The lines that one read of one stream produced, in order.
  using LineBatch = std::span<const std::string>;
  using LineBatchHandler = std::function<void(LineBatch)>;

  // Destroying the process releases its streams; output read afterwards reaches no handler.
  virtual ~ServerProcess() = default;

  // Registers a handler for the output lines (standard output and error alike), called on the process's
  // executor with the lines of one read at a time. The handle unsubscribes. A handler sees only lines read after
  // it subscribed.
  [[nodiscard]] virtual EventSubscription SubscribeOutputLines(LineBatchHandler handler) = 0;
  // The same, one call per line.
  [[nodiscard]] EventSubscription SubscribeOutputLine(LineHandler handler) {
    return SubscribeOutputLines([handler = std::move(handler)](LineBatch lines) {
      for (const auto& line : lines) handler(line);
    });
  }
  // The exit code once the process has ended and its output has been read. Awaited on the process's executor;
  // Asio's cancellation of the wait raises OperationCancelled.
  virtual asio::awaitable<int> WaitForExitAsync() = 0;
  // The same for a caller on any thread that blocks (tests, benchmarks).
  virtual std::shared_future<int> Completion() = 0;
  // Writes `line` and a line feed to standard input, in the order of the calls. Errors (the child has gone) are
  // swallowed.
  virtual void WriteLine(std::string_view line) = 0;
  // Ends the process and everything it started, at once. Errors are swallowed; may be called repeatedly.
  virtual void Kill() = 0;
};

class ServerProcessLauncher {
 public:
  virtual ~ServerProcessLauncher() = default;
  // A started process on `executor`; errors of the start reach the caller. Blocks until the process runs.
  virtual std::unique_ptr<ServerProcess> Start(const ProcessStartSpec& spec, asio::any_io_executor executor) = 0;
  // The same for a coroutine on `executor`, which goes on with other work while the process is started.
  virtual asio::awaitable<std::unique_ptr<ServerProcess>> StartAsync(ProcessStartSpec spec,
                                                                     asio::any_io_executor executor) {
    co_return Start(spec, std::move(executor));
  }
};

}  // namespace quorvel::core
