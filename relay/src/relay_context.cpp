#include "quorvel/relay/relay_context.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>

#include "quorvel/relay/task_failure.h"

namespace quorvel::relay {
namespace {

// Descriptors kept back from the connection bound: listeners, the registry, the log.
constexpr long kReservedDescriptors = 64;
constexpr int kMinimumConnections = 16;

// Each connection can cost two descriptors (a relayed stream is two connections; a device is a connection and a
// listener), so the bound is half of what the open-file limit leaves besides the metrics connections.
RelayOptions WithDerivedBounds(RelayOptions options) {
  if (options.maxConnections > 0) return options;
  rlimit limit{};
  long soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    soft = limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 20));
  }
  const long metrics = options.metricsEnabled ? static_cast<long>(options.metricsConnectionLimit) : 0;
  options.maxConnections =
      static_cast<int>(std::max<long>((soft - kReservedDescriptors - metrics) / 2, kMinimumConnections));
  return options;
}

}  // namespace

RelayContext::RelayContext(RelayThreads& threads, RelayOptions options, std::ostream& log)
    : threads(threads),
      control(threads.Main().get_executor()),
      options(WithDerivedBounds(std::move(options))),
      log(log),
      refusals(log, this->options.logFormat, &metrics),
      connections(this->options.maxConnections),
      newcomers(this->options.maxUnauthenticatedPerAddress),
      tables(this->options, metrics.devicesOnline) {}

void RelayContext::Spawn(asio::any_io_executor executor, asio::awaitable<void> work, std::string what) {
  asio::co_spawn(std::move(executor), std::move(work), [this, what = std::move(what)](std::exception_ptr error) {
    if (error && !IsCancellation(error)) Log("task-failed", {}, what + " ended: " + TextOf(error));
  });
}

void RelayContext::Log(std::string_view event, std::string_view device, const std::string& message,
                       std::initializer_list<LogField> fields) {
  WriteLogLine(log, options.logFormat, event, device, message, fields);
}

std::optional<Quota::Hold> RelayContext::TakeConnection(const std::string& address, std::string_view who,
                                                        std::string_view device) {
  auto total = connections.TryTake(kEverything);
  // Connections that have not yet proved anything give way to new ones before anybody is turned away.
  if (!total && newcomers.EvictOldest()) total = connections.TryTake(kEverything);
  if (!total) refusals.Record(Refusal::ConnectionLimit, address, who, device);
  return total;
}

}  // namespace quorvel::relay
