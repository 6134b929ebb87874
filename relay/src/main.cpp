// quorvel-relay: gives devices a public port and relays remote clients to them over TLS.
#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <iostream>

#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/relay_server.h"

namespace {

// "HOST:PORT" or "FIRST-LAST" into two parts; a clear error otherwise.
std::pair<std::string, std::string> SplitAtLast(const std::string& text, char separator, const char* what) {
  auto at = text.rfind(separator);
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) {
    throw CLI::ValidationError(std::string(what) + " must look like " +
                               (separator == ':' ? "HOST:PORT" : "FIRST-LAST") + ", got '" + text + "'");
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

std::uint16_t ParsePort(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size() && value >= 0 && value <= 65535) return static_cast<std::uint16_t>(value);
  } catch (const std::exception&) {
  }
  throw CLI::ValidationError(std::string(what) + ": '" + text + "' is not a port number");
}

}  // namespace

int main(int argc, char** argv) {
  using quorvel::relay::RelayOptions;
  RelayOptions options;
  CLI::App app{"quorvel-relay: gives Quorvel devices a public port and relays remote clients to them over TLS"};
  std::string listen = "0.0.0.0:9990", portRange = "20000-20999", stateDir = "relay-state";
  long handshakeMs = options.handshakeTimeout.count(), attachMs = options.attachTimeout.count();
  long pingMs = options.pingInterval.count(), idleMs = options.idleTimeout.count();
  app.add_option("--listen", listen, "address and port for devices (TLS)")->capture_default_str();
  app.add_option("--public-host", options.publicHost, "host name announced to devices")->capture_default_str();
  app.add_option("--public-bind", options.publicBind, "address the public ports are bound to")->capture_default_str();
  app.add_option("--port-range", portRange, "public ports handed to devices, FIRST-LAST")->capture_default_str();
  app.add_option("--state-dir", stateDir, "certificate, key, pin and device registry")->capture_default_str();
  app.add_option("--handshake-timeout-ms", handshakeMs, "TLS handshake and first frame limit")->capture_default_str();
  app.add_option("--attach-timeout-ms", attachMs, "how long a remote client waits for its stream")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", pingMs, "keep-alive period on control connections")->capture_default_str();
  app.add_option("--idle-timeout-ms", idleMs, "silence that drops a control connection")->capture_default_str();
  app.add_option("--max-pending-streams", options.maxPendingStreamsPerDevice, "pending streams per device")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-streams", options.maxStreamsPerDevice, "concurrent streams per device")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-connections-per-address", options.maxConnectionsPerAddress,
                 "device connections from one source address")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-devices", options.maxDevices, "devices in the registry")->capture_default_str()
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
    auto [host, port] = SplitAtLast(listen, ':', "--listen");
    options.listenHost = host;
    options.listenPort = ParsePort(port, "--listen");
    auto [first, last] = SplitAtLast(portRange, '-', "--port-range");
    options.portFirst = ParsePort(first, "--port-range");
    options.portLast = ParsePort(last, "--port-range");
    if (options.portFirst == 0 || options.portFirst > options.portLast) {
      throw CLI::ValidationError("--port-range: FIRST must be at least 1 and not above LAST");
    }
    for (long ms : {handshakeMs, attachMs, pingMs, idleMs}) {
      if (ms <= 0) throw CLI::ValidationError("time limits must be positive");
    }
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  options.stateDir = stateDir;
  options.handshakeTimeout = std::chrono::milliseconds(handshakeMs);
  options.attachTimeout = std::chrono::milliseconds(attachMs);
  options.pingInterval = std::chrono::milliseconds(pingMs);
  options.idleTimeout = std::chrono::milliseconds(idleMs);

  try {
    auto certificate = quorvel::relay::LoadOrCreateCertificate(options.stateDir, options.publicHost);
    const auto tls = quorvel::relay::MakeServerContext(certificate);
    quorvel::relay::DeviceRegistry registry(options.stateDir / "relay.db", options.portFirst, options.portLast,
                                            options.maxDevices);
    asio::io_context io(1);
    quorvel::relay::RelayServer server(io, options, *tls, registry, std::clog);
    server.Start();
    std::cout << "pin: " << certificate.pin << "\n"
              << "listening: " << server.LocalEndpoint().address().to_string() << ":"
              << server.LocalEndpoint().port() << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code, int) { server.Stop(); });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "quorvel-relay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
