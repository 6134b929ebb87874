#include "quorvel/relay/relay_metrics.h"

#include <string_view>

namespace quorvel::relay {
namespace {

constexpr std::string_view kPrefix = "quorvel_relay_";

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

class Exposition {
 public:
  // The help text goes out unescaped, so it must not contain a line feed or a backslash.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = std::string(kPrefix) + std::string(name);
    text_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    text_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
  }
  // Labels are inserted as given, so the caller escapes their values first. A value of 3 without
  // labels gives "quorvel_relay_streams_active 3".
  template <typename T>
  void Sample(const std::atomic<T>& value, std::string_view labels = {}) {
    text_ += name_;
    if (!labels.empty()) text_ += "{" + std::string(labels) + "}";
    text_ += " " + std::to_string(value.load(std::memory_order_relaxed)) + "\n";
  }
  // Moves the text out, so it comes last.
  std::string Take() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace

std::string RelayMetrics::Render() const {
  Exposition out;
  out.Family("devices_registered", "gauge", "Devices in the registry (read from it every few seconds).");
  out.Sample(devicesRegistered);
  out.Family("devices_online", "gauge", "Devices with a control connection and a public port.");
  out.Sample(devicesOnline);
  out.Family("control_connections", "gauge", "Device control connections past their hello.");
  out.Sample(controlConnections);
  out.Family("streams_active", "gauge", "Streams being relayed between a remote client and its device.");
  out.Sample(streamsActive);
  out.Family("streams_waiting", "gauge", "Remote clients waiting for their device to attach their stream.");
  out.Sample(streamsWaiting);
  out.Family("streams_opened_total", "counter", "Streams relayed since the start.");
  out.Sample(streamsOpened);
  out.Family("bytes_relayed_total", "counter", "Bytes relayed since the start, by direction.");
  out.Sample(bytesToDevice, "direction=\"to_device\"");
  out.Sample(bytesFromDevice, "direction=\"from_device\"");
  out.Family("tls_handshake_failures_total", "counter", "Device connections whose TLS handshake failed.");
  out.Sample(tlsHandshakeFailures);
  out.Family("refusals_total", "counter", "Peers turned away since the start, by reason.");
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    out.Sample(refusals[i], "reason=\"" + LabelValue(Describe(static_cast<Refusal>(i))) + "\"");
  }
  out.Family("attach_timeouts_total", "counter", "Remote clients whose device did not attach their stream in time.");
  out.Sample(attachTimeouts);
  return out.Take();
}

}  // namespace quorvel::relay
