// Ping frames per second through one MessageChannel over loopback TLS, with one sender and with four concurrent
// senders. The sending and the receiving side each run on a thread of their own. Last line: one sender's rate.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/loopback.h"

namespace {

using quorvel::protocol::MessageChannel;
using quorvel::protocol::Ping;
using quorvel::protocol::ProtocolMessage;

// Divides evenly by both sender counts used in main: four senders send 125,000 frames each, one
// sends all 500,000.
constexpr int kFrames = 500000;

// Queues the senders and one receiver on the io_context, runs it on two threads until no work is
// left, and divides the frames received by the elapsed time. The connected streams are made before
// the clock starts.
double FramesPerSecond(int senders) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  // Two threads run the context, so each side gets a strand: its coroutines never run at the same
  // time as each other, while the two sides can run in parallel. Concurrent senders therefore
  // interleave only where SendAsync suspends.
  auto clientStrand = asio::make_strand(io);
  auto serverStrand = asio::make_strand(io);
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity, clientStrand, serverStrand);
  MessageChannel sender(std::move(client));
  MessageChannel receiver(std::move(server));
  const int perSender = kFrames / senders;
  auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < senders; ++s) {
    asio::co_spawn(
        clientStrand,
        [&sender, perSender]() -> asio::awaitable<void> {
          for (int i = 0; i < perSender; ++i) {
            const ProtocolMessage ping = Ping{i};
            co_await sender.SendAsync(ping);
          }
        },
        asio::detached);
  }
  // The total is the rounded share times the senders, so the receiver waits for exactly what is
  // sent; 3 senders would give 499,998, not 500,000.
  auto done = asio::co_spawn(
      serverStrand,
      [&receiver, total = perSender * senders]() -> asio::awaitable<int> {
        int count = 0;
        for (; count < total; ++count) co_await receiver.ReceiveAsync();
        co_return count;
      },
      asio::use_future);
  // A context that has stopped would make run() return at once; restart clears that state.
  io.restart();
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  // Rethrows an exception that ended the receiving coroutine.
  int received = done.get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return received / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: channel_bench\n  Ping frames per second through one MessageChannel over loopback TLS.\n");
    return 0;
  }
  double four = FramesPerSecond(4);
  double one = FramesPerSecond(1);
  std::printf("four concurrent senders: %.0f frames/s\n", four);
  std::printf("one sender: %.0f frames/s\n", one);
  std::printf("channel_frames_per_s: %.0f\n", one);
  return 0;
}
