#pragma once
// What every part of a relay shares: its threads, options and log, the stop of everything, its metrics and
// refusals, the bound on connections of every kind with the newcomers that give way to it, and the tables its
// threads share (RelayTables).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/locked.h"
#include "quorvel/relay/log_line.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/relay_metrics.h"
#include "quorvel/relay/relay_options.h"
#include "quorvel/relay/relay_tables.h"
#include "quorvel/relay/relay_threads.h"

namespace quorvel::relay {

struct RelayContext {
  // `options.maxConnections` 0 is derived from the process's open-file limit here.
  RelayContext(RelayThreads& threads, RelayOptions options, std::ostream& log);

  // Starts `work` on `executor`; a failure other than a cancellation is logged as "`what` ended: ...", so one bad
  // peer never stops anything else.
  void Spawn(asio::any_io_executor executor, asio::awaitable<void> work, std::string what);
  // One log line in the chosen format; `device` (hex) when the line is about a device.
  void Log(std::string_view event, std::string_view device, const std::string& message,
           std::initializer_list<LogField> fields = {});
  // A place among all connections; `who` and `device` say in the log whom a refusal turned away.
  std::optional<Quota::Hold> TakeConnection(const std::string& address, std::string_view who = {},
                                            std::string_view device = {});
  std::stop_token Stopping() const { return stopAll.get_token(); }

  RelayThreads& threads;
  // Where the relay's own timed work runs (housekeeping, the ban watch, the registry count).
  asio::any_io_executor control;
  const RelayOptions options;
  std::ostream& log;
  std::stop_source stopAll;
  RelayMetrics metrics;
  RefusalLog refusals;
  Quota connections;    // every connection (one key)
  Newcomers newcomers;  // per address: not yet past their first frame
  Locked<RelayTables> tables;
};

}  // namespace quorvel::relay
