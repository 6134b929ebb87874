// The relay's CPU per GiB carried and per 1,000 stream opens, against the stunnel server doing the same work (TLS
// from the far side, plain to the local service). Only the relay process and the stunnel server process are
// measured; the sink/echo service and the device tunnel run in child processes of their own, and the load comes
// from this one. The two paths take turns over three rounds and the median of the per-round ratios is reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "tunnel_paths.h"

namespace {

using namespace quorvel::bench;
using asio::ip::tcp;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
constexpr int kStreams = 32;
constexpr int kOpens = 1000;
constexpr int kOpeners = 8;
constexpr int kRounds = 3;

// A child process that runs `serve` (which returns the port it serves) until it is ended with SIGTERM.
class ChildServer {
 public:
  explicit ChildServer(const std::function<std::uint16_t()>& serve) {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      try {
        std::uint16_t port = serve();
        if (::write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_cost_bench: %s\n", e.what());
        _exit(1);
      }
      ::pause();
      _exit(0);
    }
    ::close(ports[1]);
    if (::read(ports[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("a child did not start");
    ::close(ports[0]);
  }
  ~ChildServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

std::atomic<int> failures{0};

// Runs `work` on `count` threads at once; a thread that throws counts as a failure.
void OnThreads(int count, const std::function<void()>& work) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&work] {
      try {
        work();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_cost_bench: %s\n", e.what());
        ++failures;
      }
    });
  }
}

// Sends kBytes to the sink over kStreams concurrent streams; the CPU seconds `measured` spent per GiB.
double CpuPerGiB(std::uint16_t port, pid_t measured) {
  const double before = CpuSeconds(measured);
  OnThreads(kStreams, [port] { SendToSink(port, kBytes / kStreams); });
  return (CpuSeconds(measured) - before) / (static_cast<double>(kBytes) / (1 << 30));
}

// kOpens streams, kOpeners at a time, each echoing one byte; the CPU seconds `measured` spent per 1,000 opens.
double CpuPerThousandOpens(std::uint16_t port, pid_t measured) {
  const double before = CpuSeconds(measured);
  OnThreads(kOpeners, [port] {
    asio::io_context io;
    for (int i = 0; i < kOpens / kOpeners; ++i) {
      auto s = ConnectLocal(io, port);
      asio::write(s, asio::buffer("Ex", 2));
      char back;
      asio::read(s, asio::buffer(&back, 1));
      if (back != 'x') throw std::runtime_error("the echo came back wrong");
    }
  });
  return (CpuSeconds(measured) - before) * 1000.0 / kOpens;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: relay_cost_bench\n"
        "  CPU of quorvel-relay against the stunnel server (TLS 1.3) carrying the same load to a local sink/echo\n"
        "  service: per GiB over %d concurrent streams, and per 1,000 stream opens (%d at a time). Three\n"
        "  alternating rounds; the last two lines are the relay's figure over stunnel's (median of the rounds).\n",
        kStreams, kOpeners);
    return 0;
  }
  // The children are forked before this process starts a thread; each serves until it is killed, so its server is
  // never freed.
  ChildServer service([] { return (new SinkEchoService)->Port(); });
  RelayProcess relay({"--max-pending-streams", "256", "--max-connections-per-address", "256",
                      "--max-remote-clients-per-address", "256", "--max-pending-streams-per-address", "256",
                      "--max-unauthenticated-per-address", "257"});
  ChildServer device([&] { return (new DeviceTunnel(relay.Endpoint(), service.Port(), 2))->PublicPort(); });
  StunnelPath stunnel(service.Port());

  struct Path {
    const char* name;
    std::uint16_t port;
    pid_t measured;
  };
  const Path paths[2] = {{"relay", device.Port(), relay.Pid()}, {"stunnel", stunnel.ClientPort(), stunnel.ServerPid()}};
  std::vector<double> gibRatios, openRatios, gib[2], opens[2];
  for (int round = 0; round < kRounds; ++round) {
    double perGiB[2], perOpens[2];
    for (int p = 0; p < 2; ++p) perGiB[p] = CpuPerGiB(paths[p].port, paths[p].measured);
    for (int p = 0; p < 2; ++p) perOpens[p] = CpuPerThousandOpens(paths[p].port, paths[p].measured);
    for (int p = 0; p < 2; ++p) {
      std::printf("round %d %-7s cpu s per GiB: %.3f  cpu s per 1000 opens: %.3f\n", round + 1, paths[p].name,
                  perGiB[p], perOpens[p]);
    }
    std::fflush(stdout);
    for (int p = 0; p < 2; ++p) {
      gib[p].push_back(perGiB[p]);
      opens[p].push_back(perOpens[p]);
    }
    gibRatios.push_back(perGiB[0] / perGiB[1]);
    openRatios.push_back(perOpens[0] / perOpens[1]);
  }
  for (int p = 0; p < 2; ++p) {
    std::printf("%-7s (median) cpu s per GiB: %.3f  cpu s per 1000 opens: %.3f\n", paths[p].name, Median(gib[p]),
                Median(opens[p]));
  }
  if (failures > 0) std::printf("failed streams: %d\n", failures.load());
  std::printf("relay_cpu_per_gib_vs_stunnel: %.3f\n", Median(gibRatios));
  std::printf("relay_cpu_per_1000_opens_vs_stunnel: %.3f\n", Median(openRatios));
  return failures == 0 ? 0 : 1;
}
