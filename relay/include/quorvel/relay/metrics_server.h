#pragma once
// Serves RelayMetrics as Prometheus text at GET /metrics over plain HTTP (cpp-httplib, on threads of its own).
// Few connections at once and a time limit on each, so scrapers that stall cannot pile up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "quorvel/relay/relay_metrics.h"

namespace httplib {
class Server;
}

namespace quorvel::relay {

class MetricsServer {
 public:
  // Binds host:port (port 0: one the system picks) and starts serving; std::runtime_error "cannot serve metrics on
  // HOST:PORT: ..." when it cannot. At most `connectionLimit` connections are served at once; further ones wait
  // unaccepted until one ends.
  MetricsServer(const RelayMetrics& metrics, const std::string& host, std::uint16_t port,
                std::chrono::seconds connectionTimeout, unsigned connectionLimit);
  // Stops accepting and waits for the connections being served, each bounded by the time limit.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t Port() const { return port_; }
  const RelayMetrics& Metrics() const { return metrics_; }

 private:
  const RelayMetrics& metrics_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> listenEnded_ = false;
  std::thread listener_;
};

}  // namespace quorvel::relay
