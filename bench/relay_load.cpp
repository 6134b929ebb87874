// 1,000 concurrent relayed streams through one device: the relay runs as its own process (quorvel-relay) on two
// threads, the device in this one on two, as the product runs it. Reports each side's resident memory per stream and
// checks that every byte arrived.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <thread>

#include "tunnel_paths.h"

namespace {

using namespace quorvel::bench;
using asio::ip::tcp;

constexpr int kStreams = 1000;
constexpr std::size_t kBytesPerStream = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: relay_load\n  1,000 concurrent relayed streams through one device; memory per stream.\n");
    return 0;
  }
  // The sink/echo service runs in a process of its own, so the device's figure holds only the tunnel.
  int portPipe[2];
  if (::pipe(portPipe) != 0) return 1;
  pid_t servicePid = ::fork();
  if (servicePid == 0) {
    SinkEchoService service;
    std::uint16_t port = service.Port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    ::pause();
    _exit(0);
  }
  std::uint16_t servicePort = 0;
  if (::read(portPipe[0], &servicePort, sizeof servicePort) != sizeof servicePort) return 1;
  RelayProcess relay({"--threads", "2",
                      // every stream of the device opens its relay connection from the same address at once
                      "--max-pending-streams", "2000", "--max-connections-per-address", "2000",
                      "--max-remote-clients-per-address", "2000", "--max-pending-streams-per-address", "2000",
                      "--max-unauthenticated-per-address", "2001"});
  const pid_t relayPid = relay.Pid();

  long relayBefore = ResidentKiB(relayPid), deviceBefore = ResidentKiB(getpid());
  int failures = 0;
  long relayDuring = 0, deviceDuring = 0;
  {
    DeviceTunnel device(relay.Endpoint(), servicePort, 2);
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back(io);
      clients.back().connect({asio::ip::make_address("127.0.0.1"), device.PublicPort()});
      asio::write(clients.back(), asio::buffer("E", 1));
    }
    // Every stream moves its data while all of them are open.
    std::vector<char> out(kBytesPerStream), in(kBytesPerStream);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 31 + 7);
    for (int round = 0; round < 4; ++round) {
      for (auto& c : clients) asio::write(c, asio::buffer(out.data(), kBytesPerStream / 4));
      for (auto& c : clients) {
        asio::read(c, asio::buffer(in.data(), kBytesPerStream / 4));
        if (!std::equal(in.begin(), in.begin() + kBytesPerStream / 4, out.begin())) ++failures;
      }
    }
    relayDuring = ResidentKiB(relayPid);
    deviceDuring = ResidentKiB(getpid());
  }
  ::kill(servicePid, SIGTERM);
  ::waitpid(servicePid, nullptr, 0);
  double relayPer = static_cast<double>(relayDuring - relayBefore) / kStreams;
  double devicePer = static_cast<double>(deviceDuring - deviceBefore) / kStreams;
  std::printf("streams: %d, bytes each way per stream: %zu, streams with wrong data: %d\n", kStreams, kBytesPerStream,
              failures);
  std::printf("relay resident: %ld KiB idle, %ld KiB with %d streams\n", relayBefore, relayDuring, kStreams);
  std::printf("device resident (with the bench's 1,000 client sockets): %ld KiB before, %ld KiB during\n", deviceBefore,
              deviceDuring);
  std::printf("relay_kib_per_stream: %.1f\n", relayPer);
  std::printf("device_kib_per_stream: %.1f\n", devicePer);
  return failures == 0 ? 0 : 1;
}
