#pragma once
// Shared by the tunnel benchmarks: a sink/echo service, an in-process relay with a device, and stunnel.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/tunnel/tunnel_client.h"
#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/relay_server.h"
#include "quorvel/relay/sqlite_registry.h"

namespace quorvel::bench {

std::filesystem::path TempDir(const std::string& prefix);

// On 127.0.0.1: the first byte of a connection picks the mode. 'E' echoes everything after it; 'S' reads an
// 8-byte big-endian count, swallows that many bytes and answers one byte.
class SinkEchoService {
 public:
  SinkEchoService();
  ~SinkEchoService();
  std::uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::vector<std::thread> threads_;
};

// A relay in this process on a thread of its own, its state in a temporary directory.
class LocalRelay {
 public:
  LocalRelay();
  ~LocalRelay();
  core::RelayEndpoint Endpoint() const { return endpoint_; }

 private:
  std::filesystem::path stateDir_;
  relay::RelayCertificate certificate_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<relay::DeviceRegistry> registry_;
  relay::RelayThreads threads_{1};
  std::unique_ptr<relay::RelayServer> relay_;
  std::thread thread_;
  core::RelayEndpoint endpoint_;
};

// A device tunnel in this process against a relay elsewhere.
class DeviceTunnel {
 public:
  DeviceTunnel(core::RelayEndpoint relay, std::uint16_t servicePort, int threads = 1);
  ~DeviceTunnel();
  std::uint16_t PublicPort() const { return publicPort_; }

 private:
  asio::io_context io_;
  std::unique_ptr<core::TunnelClient> client_;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  std::uint16_t publicPort_ = 0;
};

// The quorvel-relay executable as a process of its own on 127.0.0.1, its state in a temporary directory and its
// output discarded. `extraArguments` are further options (bounds; a --port-range of its own replaces the 21 public
// ports it gets otherwise).
class RelayProcess {
 public:
  explicit RelayProcess(const std::vector<std::string>& extraArguments = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  core::RelayEndpoint Endpoint() const { return endpoint_; }
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path stateDir_;
  pid_t pid_ = 0;
  core::RelayEndpoint endpoint_;
};

// quorvel-relay in a process of its own, as stunnel runs in its own, and one device in this process whose
// tunnel serves `servicePort`.
class TunnelPath {
 public:
  explicit TunnelPath(std::uint16_t servicePort) : device_(relay_.Endpoint(), servicePort) {}
  std::uint16_t PublicPort() const { return device_.PublicPort(); }

 private:
  RelayProcess relay_;
  DeviceTunnel device_;
};

// stunnel client and server processes: plain at ClientPort, TLS 1.3 between them, plain to the service.
class StunnelPath {
 public:
  explicit StunnelPath(std::uint16_t servicePort);
  ~StunnelPath();
  std::uint16_t ClientPort() const { return clientPort_; }
  pid_t ClientPid() const { return processes_.back(); }
  // The TLS server: it accepts from the stunnel client and forwards each connection to the service.
  pid_t ServerPid() const { return processes_.front(); }

 private:
  std::filesystem::path dir_;
  std::vector<pid_t> processes_;
  std::uint16_t clientPort_ = 0;
};

// A connection to 127.0.0.1:`port` with no-delay set.
asio::ip::tcp::socket ConnectLocal(asio::io_context& io, std::uint16_t port);
// Sends `bytes` to a SinkEchoService (directly or through a path to one) and waits for its answer.
void SendToSink(std::uint16_t port, std::uint64_t bytes);

std::uint16_t FreePort();
// Waits until something accepts on the port.
void WaitForListener(std::uint16_t port);
long ResidentKiB(pid_t pid);
// User plus system time of a process so far, in seconds, from /proc.
double CpuSeconds(pid_t pid);

// The first `count` processors this process may run on (fewer when it may use fewer).
std::vector<int> FirstCpus(int count);
// Keeps every thread of process `pid` to `cpus` from now on; threads it starts later inherit that.
void PinProcess(pid_t pid, const std::vector<int>& cpus);

}  // namespace quorvel::bench
