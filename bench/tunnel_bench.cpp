// Three loopback paths to the same sink/echo service: direct TCP, a stunnel client/server pair (TLS 1.3), and
// remote client -> relay -> TunnelClient -> service. Throughput over 1 GiB, 64-byte round trips, stream opens.
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tunnel_paths.h"

namespace {

using namespace quorvel::bench;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
constexpr int kRoundTrips = 20000;
constexpr int kOpens = 500;

tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(tcp::no_delay(true));
  return s;
}

double ThroughputMiBs(std::uint16_t port) {
  asio::io_context io;
  auto s = Connect(io, port);
  unsigned char header[9] = {'S'};
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(kBytes >> (56 - 8 * i));
  auto start = Clock::now();
  asio::write(s, asio::buffer(header));
  std::vector<char> chunk(65536, 'q');
  for (std::uint64_t sent = 0; sent < kBytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  char ack;
  asio::read(s, asio::buffer(&ack, 1));
  return static_cast<double>(kBytes) / (1 << 20) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
  double median, p99;
};

Latency Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

Latency RoundTrips(std::uint16_t port) {
  asio::io_context io;
  auto s = Connect(io, port);
  asio::write(s, asio::buffer("E", 1));
  char message[64] = {};
  std::vector<double> samples;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto start = Clock::now();
    asio::write(s, asio::buffer(message));
    asio::read(s, asio::buffer(message));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Percentiles(samples);
}

Latency Opens(std::uint16_t port) {
  asio::io_context io;
  std::vector<double> samples;
  for (int i = 0; i < kOpens; ++i) {
    auto start = Clock::now();
    auto s = Connect(io, port);
    char byte = 'E';
    asio::write(s, asio::buffer(&byte, 1));
    asio::write(s, asio::buffer(&byte, 1));
    asio::read(s, asio::buffer(&byte, 1));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Percentiles(samples);
}

struct Figures {
  double throughput;
  Latency rtt, open;
};

Figures Measure(const char* name, std::uint16_t port) {
  Figures f{ThroughputMiBs(port), RoundTrips(port), Opens(port)};
  std::printf("%-8s throughput %7.0f MiB/s | rtt median %6.1f us p99 %7.1f us | open median %7.1f us\n", name,
              f.throughput, f.rtt.median, f.rtt.p99, f.open.median);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: tunnel_bench\n  direct TCP, stunnel (TLS 1.3) and the Quorvel tunnel on loopback.\n");
    return 0;
  }
  SinkEchoService service;
  Figures direct = Measure("direct", service.Port());
  Figures stunnel;
  {
    StunnelPath path(service.Port());
    stunnel = Measure("stunnel", path.ClientPort());
  }
  Figures tunnel;
  {
    TunnelPath path(service.Port());
    tunnel = Measure("tunnel", path.PublicPort());
  }
  (void)direct;
  std::printf("tunnel_vs_stunnel_throughput: %.3f\n", tunnel.throughput / stunnel.throughput);
  std::printf("tunnel_vs_stunnel_rtt: %.3f\n", tunnel.rtt.median / stunnel.rtt.median);
  std::printf("tunnel_vs_stunnel_open: %.3f\n", tunnel.open.median / stunnel.open.median);
  return 0;
}
