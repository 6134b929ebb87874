#pragma once
// Serves RelayMetrics as Prometheus text at GET /metrics over plain HTTP (libmicrohttpd, on a thread of its own).
// Few connections at once and a time limit on each, so scrapers that stall cannot pile up.
#include <chrono>
#include <cstdint>
#include <string>

#include "quorvel/relay/relay_metrics.h"

struct MHD_Daemon;

namespace quorvel::relay {

class MetricsServer {
 public:
  // Binds host:port (port 0: one the system picks) and starts serving; std::runtime_error "cannot serve metrics on
  // HOST:PORT: ..." when it cannot.
  MetricsServer(const RelayMetrics& metrics, const std::string& host, std::uint16_t port,
                std::chrono::seconds connectionTimeout, unsigned connectionLimit);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t Port() const { return port_; }
  const RelayMetrics& Metrics() const { return metrics_; }

 private:
  const RelayMetrics& metrics_;
  std::uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace quorvel::relay
