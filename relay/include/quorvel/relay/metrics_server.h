#pragma once
// Serves RelayMetrics as Prometheus text at GET /metrics over plain HTTP, as coroutines on one of the relay's
// threads: one request per connection, its head bounded in size (RequestHeadReader) and the whole exchange in time,
// and a bounded number of connections at once.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/relay/relay_metrics.h"

namespace quorvel::relay {

class MetricsServer {
 public:
  // The relay's options give each of these (RelayOptions).
  struct Settings {
    std::string host;
    std::uint16_t port = 0;  // 0: one the system picks
    // From its accept to its close, for the request and its answer together.
    std::chrono::steady_clock::duration requestTimeout{};
    // Connections served at once; one more is closed as soon as it is accepted.
    unsigned connectionLimit = 0;
    std::chrono::milliseconds acceptRetryDelay{};  // after a failed accept (out of descriptors, say)
  };
  // Told what went wrong, with a log event: "accept-failed" (the first failed accept of a run), "task-failed" (a
  // connection served that failed other than by its client).
  using FailureLog = std::function<void(std::string_view event, const std::string& message)>;

  // Binds settings.host:port and starts serving on `executor`, which must run on one thread; std::runtime_error
  // "cannot serve metrics on HOST:PORT: ..." when it cannot bind.
  MetricsServer(asio::any_io_executor executor, const RelayMetrics& metrics, Settings settings, FailureLog onFailure);
  // Stops (and the work still under way ends on the executor).
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // From any thread: closes the listener and every connection at once, so that a stop never waits for a scrape;
  // the server's work on the executor then ends.
  void Stop();
  std::uint16_t Port() const { return port_; }

  // What the server's coroutines share; they keep it alive as long as they run.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::relay
