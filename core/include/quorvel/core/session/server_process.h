#pragma once
// The supervisor's view of one child process and of what starts it. SystemProcessLauncher implements both on
// the operating system; tests may put their own behind them.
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

  // Destroying the process releases its handle and streams; it neither kills the child nor completes
  // Completion.
  virtual ~ServerProcess() = default;

  // Registers a handler for the output lines (standard output and error alike), called on reader threads,
  // possibly two at once, with the lines of one read at a time (a busy reader then takes its locks once per
  // read, not once per line). The handle unsubscribes. A handler sees only lines read after it subscribed.
  [[nodiscard]] virtual EventSubscription SubscribeOutputLines(LineBatchHandler handler) = 0;
  // The same, one call per line.
  [[nodiscard]] EventSubscription SubscribeOutputLine(LineHandler handler) {
    return SubscribeOutputLines([handler = std::move(handler)](LineBatch lines) {
      for (const auto& line : lines) handler(line);
    });
  }
  // Completes once with the exit code when the process has ended and its output has been read.
  virtual std::shared_future<int> Completion() = 0;
  // Writes `line` and a line feed to standard input. Errors (the child has gone) are swallowed.
  virtual void WriteLine(std::string_view line) = 0;
  // Ends the process and everything it started, at once. Errors are swallowed; may be called repeatedly.
  virtual void Kill() = 0;
};

class ServerProcessLauncher {
 public:
  virtual ~ServerProcessLauncher() = default;
  // A started process; errors of the start reach the caller.
  virtual std::unique_ptr<ServerProcess> Start(const ProcessStartSpec& spec) = 0;
};

}  // namespace quorvel::core
