#pragma once
// What the relay counts for its operator, in the Prometheus text format. The relay's threads update the values and
// the metrics server's thread reads them: plain relaxed atomics, so counting never takes a lock on the relay's side.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "quorvel/relay/refusal_log.h"

namespace quorvel::relay {

struct RelayMetrics {
  // Gauges.
  std::atomic<std::int64_t> devicesRegistered = 0;  // read from the registry from time to time
  std::atomic<std::int64_t> devicesOnline = 0;
  std::atomic<std::int64_t> controlConnections = 0;  // past their hello, until they are closed
  std::atomic<std::int64_t> streamsActive = 0;
  std::atomic<std::int64_t> streamsWaiting = 0;  // remote clients holding a place while they wait for their stream
  // Counters.
  std::atomic<std::uint64_t> streamsOpened = 0;
  std::atomic<std::uint64_t> bytesToDevice = 0;  // from remote clients, relayed to their device
  std::atomic<std::uint64_t> bytesFromDevice = 0;
  std::atomic<std::uint64_t> tlsHandshakeFailures = 0;
  std::atomic<std::uint64_t> attachTimeouts = 0;
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusals{};  // by Refusal

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static void Add(std::atomic<std::int64_t>& gauge, std::int64_t n) { gauge.fetch_add(n, std::memory_order_relaxed); }
  static void Set(std::atomic<std::int64_t>& gauge, std::int64_t value) {
    gauge.store(value, std::memory_order_relaxed);
  }
  void CountRefusal(Refusal reason) { Add(refusals[static_cast<std::size_t>(reason)]); }

  // Every metric, with its # HELP and # TYPE lines (text exposition format 0.0.4).
  std::string Render() const;
};

// Holds a gauge one higher for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(std::atomic<std::int64_t>& gauge) : gauge_(&gauge) { RelayMetrics::Add(*gauge_, 1); }
  ~GaugeHold() {
    if (gauge_ != nullptr) RelayMetrics::Add(*gauge_, -1);
  }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}
  GaugeHold& operator=(GaugeHold&&) = delete;
  GaugeHold(const GaugeHold&) = delete;

 private:
  std::atomic<std::int64_t>* gauge_;
};

}  // namespace quorvel::relay
