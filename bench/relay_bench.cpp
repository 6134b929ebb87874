// RelayAsync joining two loopback TCP connections, against a plain blocking read/write copy loop between the
// same kind of connections in the same process (the path's physical limit here).
// Prints throughput over 1 GiB and the round trip of 64-byte messages; the last line is the throughput ratio.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "median.h"
#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/tcp_byte_stream.h"
#include "quorvel/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using quorvel::testing::TcpSocketPair;

// 2^30 bytes is 16,384 chunks of the writer's 65,536 bytes exactly, so the writer sends just what
// the reader waits for. A total that is not a multiple of the chunk would leave bytes over.
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;
constexpr std::size_t kMessage = 64;
constexpr int kRoundTrips = 20000;
constexpr int kRuns = 3;

// The two ends the measurements talk through, and the two middle sockets some forwarder joins.
struct Path {
  // The contexts stand before the sockets because members are destroyed in reverse order, and a
  // socket must go before its io_context. Nothing runs endsIo: the ends use blocking calls only.
  asio::io_context endsIo;
  asio::io_context middleIo;
  tcp::socket client{endsIo};
  tcp::socket server{endsIo};
  tcp::socket middleA{middleIo};
  tcp::socket middleB{middleIo};
  Path() {
    // Two separate connections, client to middleA and middleB to server, so no byte reaches the
    // other end unless a forwarder carries it across.
    auto [c, a] = TcpSocketPair(endsIo.get_executor(), middleIo.get_executor());
    auto [b, s] = TcpSocketPair(middleIo.get_executor(), endsIo.get_executor());
    client = std::move(c);
    middleA = std::move(a);
    middleB = std::move(b);
    server = std::move(s);
  }
};

// Forwarders: the subject and the plain copy loop. Each runs until one side ends, then closes both.
std::thread RelayForwarder(Path& path) {
  return std::thread([&path] {
    // The streams take the sockets over from the path and live in this thread's frame, which
    // outlasts run(), so the coroutine may hold them by reference.
    auto a = std::make_unique<quorvel::protocol::TcpByteStream>(std::move(path.middleA));
    auto b = std::make_unique<quorvel::protocol::TcpByteStream>(std::move(path.middleB));
    asio::co_spawn(
        path.middleIo,
        [&]() -> asio::awaitable<void> {
          co_await quorvel::protocol::RelayAsync(*a, *b, {});
          co_await a->CloseAsync();
          co_await b->CloseAsync();
        },
        asio::detached);
    // The coroutine is spawned first, since run() returns at once without work. It then returns
    // when both closes are done, which ends the thread.
    path.middleIo.run();
  });
}

void CopyLoop(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(quorvel::protocol::kRelayBufferSize);
  std::error_code ec;
  for (;;) {
    // Takes whatever has arrived, up to the buffer size. The end of the stream also comes back as
    // an error in ec and leaves the loop.
    std::size_t n = from.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    asio::write(to, asio::buffer(buffer.data(), n), ec);
    if (ec) break;
  }
  // Both sockets are shut down because the loop for the other direction may be blocked reading one
  // of them; this wakes it, so that the join in PlainForwarder returns. Errors are ignored, as
  // that loop may have shut them down already.
  from.shutdown(tcp::socket::shutdown_both, ec);
  to.shutdown(tcp::socket::shutdown_both, ec);
}

std::thread PlainForwarder(Path& path) {
  return std::thread([&path] {
    std::thread back([&path] { CopyLoop(path.middleB, path.middleA); });
    CopyLoop(path.middleA, path.middleB);
    back.join();
  });
}

using Forwarder = std::function<std::thread(Path&)>;

double ThroughputMiBs(const Forwarder& forwarder) {
  Path path;
  std::thread middle = forwarder(path);
  auto start = Clock::now();
  // Writing needs its own thread: with nobody reading, the socket buffers would fill and the write
  // would block for ever.
  std::thread writer([&] {
    std::vector<char> chunk(65536, 'q');
    for (std::size_t sent = 0; sent < kTotalBytes; sent += chunk.size()) asio::write(path.client, asio::buffer(chunk));
  });
  std::vector<char> buffer(65536);
  std::size_t received = 0;
  while (received < kTotalBytes) received += path.server.read_some(asio::buffer(buffer));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  // Closing the ends is what makes the forwarder stop, so it must come before middle.join().
  path.client.close();
  path.server.close();
  middle.join();
  // 2^30 / 2^20 is 1024 MiB, so a run of 0.5 s gives 2048 MiB/s.
  return static_cast<double>(kTotalBytes) / (1 << 20) / seconds;
}

struct Latency {
  double medianUs;
  double p99Us;
};

Latency RoundTrips(const Forwarder& forwarder) {
  Path path;
  std::thread middle = forwarder(path);
  std::thread echo([&] {
    char buffer[kMessage];
    std::error_code ec;
    for (int i = 0; i < kRoundTrips; ++i) {
      asio::read(path.server, asio::buffer(buffer), ec);
      if (ec) return;
      asio::write(path.server, asio::buffer(buffer), ec);
    }
  });
  char message[kMessage] = {};
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    // One message is under way at a time, so a sample covers the forwarder twice, there and back.
    auto start = Clock::now();
    asio::write(path.client, asio::buffer(message));
    asio::read(path.client, asio::buffer(message));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  path.client.close();
  path.server.close();
  middle.join();
  std::sort(samples.begin(), samples.end());
  // With 20,000 sorted samples these are indexes 10,000 and 19,800.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

using quorvel::bench::Median;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: relay_bench\n  RelayAsync between two loopback TCP connections against a plain copy loop.\n");
    return 0;
  }
  std::vector<double> relayRates, plainRates;
  for (int run = 0; run < kRuns; ++run) {  // alternate, so both see the same machine state
    relayRates.push_back(ThroughputMiBs(RelayForwarder));
    plainRates.push_back(ThroughputMiBs(PlainForwarder));
  }
  Latency relay = RoundTrips(RelayForwarder);
  Latency plain = RoundTrips(PlainForwarder);
  double relayRate = Median(relayRates), plainRate = Median(plainRates);
  std::printf("throughput over 1 GiB (median of %d): RelayAsync %.0f MiB/s, plain copy %.0f MiB/s\n", kRuns, relayRate,
              plainRate);
  std::printf(
      "64-byte round trip over %d: RelayAsync median %.1f us p99 %.1f us; plain copy median %.1f us p99 %.1f us\n",
      kRoundTrips, relay.medianUs, relay.p99Us, plain.medianUs, plain.p99Us);
  // Above 1 the relay is slower here, while in the throughput ratio below above 1 means it is
  // faster.
  std::printf("relay_rtt_ratio: %.3f\n", relay.medianUs / plain.medianUs);
  std::printf("relay_throughput_ratio: %.3f\n", relayRate / plainRate);
  return 0;
}
