// Many online devices on one relay, each keeping its control connection alive on the product's schedule (a ping
// every 15 s each way), and nothing else: what an idle device costs the relay in memory and in CPU. An operator
// sizes a machine by these two figures. The relay runs as its own process (quorvel-relay); the devices are real
// tunnel clients in this process, brought online in batches.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_paths.h"

namespace {

using namespace quorvel;
using namespace quorvel::bench;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultDevices = 10'000;
constexpr int kBatch = 250;
constexpr std::uint16_t kFirstPublicPort = 21'000;  // below the ephemeral ports the devices connect from
// The relay's descriptors per device (its control connection and its public listener), and some to spare.
constexpr rlim_t kRelayFilesPerDevice = 2;
constexpr rlim_t kSpareFiles = 200;

// The process's soft open-file limit raised to its hard one (children inherit it); the hard limit.
rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// A closed local port: the devices serve nothing, they only stay online.
std::uint16_t ClosedPort() { return FreePort(); }

class Devices {
 public:
  Devices(core::RelayEndpoint relay, std::uint16_t service) : relay_(std::move(relay)), service_(service) {}
  ~Devices() {
    stop_.request_stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void Run() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Brings `count` more devices online; false when one did not make it within the time limit.
  bool Add(int count) {
    const std::size_t first = clients_.size();
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<core::TunnelClient>(relay_, protocol::DeviceIdentity::Create(), "bench", service_);
      asio::co_spawn(asio::make_strand(io_), client->RunAsync(stop_.get_token()), [](std::exception_ptr) {});
      clients_.push_back(std::move(client));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (std::size_t i = first; i < clients_.size(); ++i) {
      while (!core::IsOnline(clients_[i]->State())) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }
  int Online() const {
    int online = 0;
    for (const auto& c : clients_) online += core::IsOnline(c->State()) ? 1 : 0;
    return online;
  }

 private:
  core::RelayEndpoint relay_;
  std::uint16_t service_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::stop_source stop_;
  std::vector<std::unique_ptr<core::TunnelClient>> clients_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  int devices = kDefaultDevices;
  int idleSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--devices" && i + 1 < argc) {
      devices = std::atoi(argv[++i]);
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::atoi(argv[++i]);
    } else {
      std::printf(
          "usage: relay_idle_load [--devices N (default %d)] [--idle-seconds S (default 30)]\n"
          "  N online devices on one quorvel-relay, each keeping its control connection alive on schedule;\n"
          "  prints the relay's resident memory per device and its CPU per 1,000 idle devices.\n",
          kDefaultDevices);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (devices < 1 || idleSeconds < 1) {
    std::fprintf(stderr, "relay_idle_load: --devices and --idle-seconds must be positive\n");
    return 2;
  }
  // The relay holds two descriptors per device; the machine's limit may not allow the full count.
  const rlim_t files = RaiseOpenFileLimit();
  const int fit = static_cast<int>((files - kSpareFiles) / kRelayFilesPerDevice);
  if (devices > fit) {
    std::printf(
        "this machine allows %llu open files per process, enough for %d devices on one relay: measuring "
        "with %d (the figures are per device)\n",
        static_cast<unsigned long long>(files), fit, fit);
    devices = fit;
  }
  const int batch = std::min(kBatch, devices);
  const std::string count = std::to_string(devices + batch);
  RelayProcess relay({"--port-range",
                      std::to_string(kFirstPublicPort) + "-" + std::to_string(kFirstPublicPort + devices + batch),
                      "--max-devices", count, "--registration-burst", count, "--max-connections-per-address", count,
                      "--max-connections", std::to_string(2 * (devices + batch)), "--max-unauthenticated-per-address",
                      std::to_string(batch + 100)});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long baseKiB = ResidentKiB(relay.Pid());

  Devices clients(relay.Endpoint(), ClosedPort());
  clients.Run();
  const auto started = Clock::now();
  for (int online = 0; online < devices; online += batch) {
    if (!clients.Add(std::min(batch, devices - online))) {
      std::fprintf(stderr, "relay_idle_load: devices did not come online (%d of %d)\n", clients.Online(), devices);
      return 1;
    }
  }
  const double secondsToOnline = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%d devices online in %.1f s\n", devices, secondsToOnline);

  // Settle, then measure a quiet stretch of keep-alives only.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpuBefore = CpuSeconds(relay.Pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpuSeconds = CpuSeconds(relay.Pid()) - cpuBefore;
  const double wallSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  const long onlineKiB = ResidentKiB(relay.Pid());
  const int stillOnline = clients.Online();
  if (stillOnline != devices) {
    std::fprintf(stderr, "relay_idle_load: %d of %d devices fell offline while idle\n", devices - stillOnline, devices);
    return 1;
  }
  const double kibPerDevice = static_cast<double>(onlineKiB - baseKiB) / devices;
  const double cpuPercent = 100.0 * cpuSeconds / wallSeconds;
  std::printf("relay resident memory: %ld KiB with no device, %ld KiB with %d online\n", baseKiB, onlineKiB, devices);
  std::printf("relay CPU while idle: %.2f s in %.1f s (%.2f %% of a core)\n", cpuSeconds, wallSeconds, cpuPercent);
  std::printf("relay_kib_per_idle_device: %.1f\n", kibPerDevice);
  std::printf("relay_cpu_percent_per_1000_idle_devices: %.3f\n", cpuPercent * 1000.0 / devices);
  return 0;
}
