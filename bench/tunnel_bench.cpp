// Three loopback paths to the same sink/echo service: direct TCP, a stunnel client/server pair (TLS 1.3), and
// remote client -> relay -> TunnelClient -> service. Throughput over 1 GiB, 64-byte round trips, stream opens.
// All three paths stay up for the whole run and take turns in three rounds, so a change in the machine's load
// falls on each of them alike. Then 8 bulk streams at once (1 GiB in all) through a relay on 2 threads and a device
// on 2, against the stunnel pair, everything on the same 2 processors.
#include <unistd.h>
#include <algorithm>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tunnel_paths.h"

namespace {

using namespace quorvel::bench;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
constexpr int kRounds = 3;
constexpr int kRoundTrips = 20000;
constexpr int kOpens = 500;
constexpr int kParallelStreams = 8;
constexpr int kParallelCpus = 2;

// MiB/s of kBytes in all, over `streams` connections at once.
double ThroughputMiBs(std::uint16_t port, int streams = 1) {
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 1; i < streams; ++i) senders.emplace_back([port, streams] { SendToSink(port, kBytes / streams); });
  SendToSink(port, kBytes / streams);
  for (auto& sender : senders) sender.join();
  return static_cast<double>(kBytes) / (1 << 20) / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

void RoundTrips(std::uint16_t port, int count, std::vector<double>& samples) {
  asio::io_context io;
  auto s = ConnectLocal(io, port);
  asio::write(s, asio::buffer("E", 1));
  char message[64] = {};
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    asio::write(s, asio::buffer(message));
    asio::read(s, asio::buffer(message));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void Opens(std::uint16_t port, int count, std::vector<double>& samples) {
  asio::io_context io;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto s = ConnectLocal(io, port);
    char byte = 'E';
    asio::write(s, asio::buffer(&byte, 1));
    asio::write(s, asio::buffer(&byte, 1));
    asio::read(s, asio::buffer(&byte, 1));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

struct Path {
  const char* name;
  std::uint16_t port;
  std::vector<double> throughput, rtt, open;
};

// The share of `total` that round `round` of kRounds takes.
int Share(int total, int round) { return total / kRounds + (round < total % kRounds ? 1 : 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: tunnel_bench\n  direct TCP, stunnel (TLS 1.3) and the Quorvel tunnel on loopback, one stream "
        "and %d at once.\n",
        kParallelStreams);
    return 0;
  }
  SinkEchoService service;
  StunnelPath stunnel(service.Port());
  TunnelPath tunnel(service.Port());
  Path paths[] = {{"direct", service.Port(), {}, {}, {}},
                  {"stunnel", stunnel.ClientPort(), {}, {}, {}},
                  {"tunnel", tunnel.PublicPort(), {}, {}, {}}};
  for (int round = 0; round < kRounds; ++round) {
    for (Path& path : paths) {
      path.throughput.push_back(ThroughputMiBs(path.port));
      RoundTrips(path.port, Share(kRoundTrips, round), path.rtt);
      Opens(path.port, Share(kOpens, round), path.open);
    }
    std::printf("round %d of %d done\n", round + 1, kRounds);
    std::fflush(stdout);
  }
  for (const Path& path : paths) {
    std::printf(
        "%-8s throughput %7.0f MiB/s (median of %d x 1 GiB) | rtt median %6.1f us p99 %7.1f us (%zu) | "
        "open median %7.1f us (%zu)\n",
        path.name, Median(path.throughput), kRounds, Median(path.rtt), P99(path.rtt), path.rtt.size(),
        Median(path.open), path.open.size());
  }
  const Path& ours = paths[2];
  const Path& peer = paths[1];

  // Many streams at once: the relay and the device each on two threads, as an operator and the product run them.
  // CPU time per GiB on each side. The data goes from the senders to the sink: the relay and the stunnel client
  // each take it plain and send it sealed, the device and the stunnel server open it and hand it on plain. The
  // device runs in this process, beside the senders and the sink that both paths use, so its share is what this
  // process spends on our path less what it spends on stunnel's.
  // Both pairs run on the same two processors, this process with its senders and sink included: stunnel starts a
  // thread for each connection and would take 8 cores on a machine that has them, where the relay and the device
  // are held to their two threads each.
  std::vector<double> parallelOurs, parallelPeer;
  double relayCpu = 0, oursHere = 0, serverCpu = 0, clientCpu = 0, peerHere = 0;
  const std::vector<int> cpus = FirstCpus(kParallelCpus);
  for (pid_t pid : {::getpid(), stunnel.ServerPid(), stunnel.ClientPid()}) PinProcess(pid, cpus);
  {
    RelayProcess relay({"--threads", "2"});
    PinProcess(relay.Pid(), cpus);
    DeviceTunnel device(relay.Endpoint(), service.Port(), 2);
    for (int round = 0; round < kRounds; ++round) {
      const double server = CpuSeconds(stunnel.ServerPid()), client = CpuSeconds(stunnel.ClientPid());
      double here = CpuSeconds(::getpid());
      parallelPeer.push_back(ThroughputMiBs(stunnel.ClientPort(), kParallelStreams));
      serverCpu += CpuSeconds(stunnel.ServerPid()) - server;
      clientCpu += CpuSeconds(stunnel.ClientPid()) - client;
      peerHere += CpuSeconds(::getpid()) - here;
      const double relayBefore = CpuSeconds(relay.Pid());
      here = CpuSeconds(::getpid());
      parallelOurs.push_back(ThroughputMiBs(device.PublicPort(), kParallelStreams));
      relayCpu += CpuSeconds(relay.Pid()) - relayBefore;
      oursHere += CpuSeconds(::getpid()) - here;
    }
  }
  std::printf("%d streams at once on %zu processors: stunnel %7.0f MiB/s, tunnel %7.0f MiB/s (medians of %d x 1 GiB)\n",
              kParallelStreams, cpus.size(), Median(parallelPeer), Median(parallelOurs), kRounds);
  std::printf(
      "  CPU seconds per GiB: sealing, stunnel client %.2f and relay %.2f; opening, stunnel server %.2f and "
      "device %.2f\n",
      clientCpu / kRounds, relayCpu / kRounds, serverCpu / kRounds, (oursHere - peerHere) / kRounds);
  std::printf("tunnel_vs_stunnel_throughput: %.3f\n", Median(ours.throughput) / Median(peer.throughput));
  std::printf("tunnel_vs_stunnel_rtt: %.3f\n", Median(ours.rtt) / Median(peer.rtt));
  std::printf("tunnel_vs_stunnel_open: %.3f\n", Median(ours.open) / Median(peer.open));
  std::printf("tunnel_vs_stunnel_parallel8: %.3f\n", Median(parallelOurs) / Median(parallelPeer));
  return 0;
}
