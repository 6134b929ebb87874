#pragma once
// A real relay on 127.0.0.1 in this process, on threads of its own (one unless the options say more), with its
// state in a temporary directory.
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/relay_server.h"
#include "quorvel/relay/sqlite_registry.h"

namespace quorvel::relay::testing {

inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Polls `condition` until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class RelayFixture {
 public:
  explicit RelayFixture(RelayOptions options = Defaults()) : options_(std::move(options)) {
    if (options_.stateDir == RelayOptions{}.stateDir) options_.stateDir = MakeTempDir("quorvel-relay");
    Start();
  }
  ~RelayFixture() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(options_.stateDir, ignored);
  }

  static RelayOptions Defaults() {
    RelayOptions o;
    o.listenHost = "127.0.0.1";
    o.listenPort = 0;
    o.publicHost = "127.0.0.1";
    o.publicBind = "127.0.0.1";
    o.portFirst = 0;  // chosen in Start from a free range
    o.portLast = 0;
    o.threads = 4;  // more threads than cores: every test also tries the relay's locking and hand-overs
    return o;
  }

  void Start() {
    if (options_.portFirst == 0) {
      // A few ports the system just handed out and released are very likely free.
      asio::io_context probe;
      asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
      auto base = a.local_endpoint().port();
      options_.portFirst = base;
      options_.portLast = static_cast<std::uint16_t>(base + 40);
    }
    certificate_ = LoadOrCreateCertificate(options_.stateDir, options_.publicHost);
    tls_ = MakeServerContext(certificate_);
    registry_ = std::make_unique<SqliteRegistry>(
        options_.stateDir / "relay.db", RegistryLimits{options_.portFirst, options_.portLast, options_.maxDevices,
                                                       options_.reservationLapse, options_.provisionalReservation});
    threads_ = std::make_unique<RelayThreads>(std::max(1u, options_.threads));
    server_ = std::make_unique<RelayServer>(*threads_, options_, *tls_, *registry_, log_);
    server_->Start();
    options_.listenPort = server_->LocalEndpoint().port();  // a restart comes back on the same port
    thread_ = std::thread([this] { threads_->Run([this] { return server_->Drained(); }); });
  }

  void Stop() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
    registry_.reset();
    threads_.reset();
  }

  std::uint64_t Refusals(const std::string& prefix) {
    std::uint64_t n = 0;
    for (const auto& [reason, count] : server_->Refusals()) {
      if (reason.rfind(prefix, 0) == 0) n += count;
    }
    return n;
  }

  // What the relay has logged so far.
  std::string Log() {
    std::lock_guard lock(LogLineLock());
    return log_.str();
  }
  std::size_t OnlineDevices() { return server_->OnlineDevices(); }
  // The port of GET /metrics; 0 when metrics are off.
  std::uint16_t MetricsPort() { return server_->MetricsPort().value_or(std::uint16_t{0}); }
  std::size_t PendingStreams() { return server_->PendingStreams(); }
  const RelayMetrics& Metrics() const { return server_->Metrics(); }
  // The port the registry reserves for the device, read while the relay leaves the registry alone.
  std::optional<std::uint16_t> ReservedPort(const protocol::DeviceId& id) {
    return server_->WithRegistry([&id](DeviceRegistry& registry) { return registry.ReservedPort(id); });
  }

  std::string Host() const { return "127.0.0.1"; }
  std::uint16_t Port() const { return options_.listenPort; }
  const std::string& Pin() const { return certificate_.pin; }
  const RelayOptions& Options() const { return options_; }
  SSL_CTX* TlsContext() const { return tls_->native_handle(); }

 private:
  RelayOptions options_;
  RelayCertificate certificate_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<DeviceRegistry> registry_;
  std::unique_ptr<RelayThreads> threads_;
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
  std::ostringstream log_;
};

}  // namespace quorvel::relay::testing
