#include "quorvel/relay/relay_server.h"

namespace quorvel::relay {

RelayServer::RelayServer(RelayThreads& threads, RelayOptions options, asio::ssl::context& tls, DeviceRegistry& registry,
                         std::ostream& log)
    : relay_(threads, std::move(options), log),
      pairing_(relay_),
      ports_(relay_, pairing_),
      admission_(relay_, registry_, ports_),
      sessions_(relay_, registry_, admission_, ports_),
      listener_(relay_, tls, sessions_, pairing_),
      housekeeping_(relay_, registry_),
      registry_(registry, relay_) {}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Start() {
  // A metrics port that cannot be had ends the start before any device is served.
  if (relay_.options.metricsEnabled) {
    const MetricsServer::Settings settings{.host = relay_.options.metricsHost,
                                           .port = relay_.options.metricsPort,
                                           .requestTimeout = relay_.options.metricsTimeout,
                                           .connectionLimit = relay_.options.metricsConnectionLimit,
                                           .acceptRetryDelay = relay_.options.acceptRetryDelay};
    metricsServer_ = std::make_unique<MetricsServer>(
        relay_.control, relay_.metrics, settings,
        [this](std::string_view event, const std::string& message) { relay_.Log(event, {}, message); });
  }
  // Nothing can be online before the relay runs: marks left by a relay that was killed go. Nothing else uses the
  // registry yet.
  registry_.Registry().ClearOnline();
  listener_.Start();
  housekeeping_.Start();
}

void RelayServer::Stop() {
  // Callable from any thread: what belongs to one of the relay's threads is closed there.
  relay_.stopAll.request_stop();
  listener_.Stop();
  const auto sessions = relay_.tables.Lock()->Sessions();
  for (const auto& session : sessions) DeviceSession::EndLater(session, "relay stopping");
  if (metricsServer_) metricsServer_->Stop();
}

bool RelayServer::Drained() const {
  auto tables = relay_.tables.Lock();
  return relay_.stopAll.stop_requested() && tables->IsEmpty() && relay_.connections.Count(kEverything) == 0;
}

}  // namespace quorvel::relay
