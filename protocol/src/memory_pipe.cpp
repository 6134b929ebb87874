/*
 * Joins two in-process byte streams through a pair of unbounded queues, one for each direction.
 * Both ends share one Pipe, and what one end appends to its outgoing queue the other takes from
 * its incoming one. A reader that finds nothing waits on that queue's timer until a write or a
 * close cancels it. Nothing here locks, so the two ends must not be used from different threads at
 * the same moment.
 */
#include "quorvel/protocol/memory_pipe.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <deque>

#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {
namespace {

// One direction of the pipe. The reader parks on `ready`; a write or a close cancels that wait to wake it.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : ready(ex) {}
  std::deque<std::uint8_t> data;
  bool closed = false;
  asio::steady_timer ready;
};

struct Pipe {
  explicit Pipe(asio::any_io_executor ex) : executor(ex), aToB(ex), bToA(ex) {}
  void Close() {
    for (Direction* d : {&aToB, &bToA}) {
      d->closed = true;
      d->ready.cancel();
    }
  }
  asio::any_io_executor executor;
  Direction aToB;
  Direction bToA;
};

class MemoryEnd final : public ByteStream {
 public:
  MemoryEnd(std::shared_ptr<Pipe> pipe, Direction& in, Direction& out)
      : pipe_(std::move(pipe)), in_(in), out_(out), readStop_(pipe_->executor) {}
  // Dropping either end closes both directions, so the other end's reader drains what is queued
  // and then sees the end.
  ~MemoryEnd() override { pipe_->Close(); }

  asio::any_io_executor Executor() const override { return pipe_->executor; }

  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    for (;;) {
      // Queued bytes come before the closed flag, so data written ahead of a close still arrives.
      // With 5 bytes queued and a buffer of 3, one call returns 3 and the next 2.
      if (!in_.data.empty()) {
        std::size_t n = std::min(buffer.size(), in_.data.size());
        std::copy_n(in_.data.begin(), n, buffer.begin());
        in_.data.erase(in_.data.begin(), in_.data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (in_.closed) co_return 0;
      // Never due by itself, so it takes a cancel to end the wait. Setting the expiry also cancels
      // a wait already pending on this timer, so a direction serves one reader at a time.
      in_.ready.expires_at(asio::steady_timer::time_point::max());
      try {
        co_await readStop_.Await(stop, [this](auto token) { return in_.ready.async_wait(token); });
      } catch (const std::system_error&) {
        // Woken by a write or a close: look again.
      }
    }
  }

  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    if (out_.closed) throw std::system_error(asio::error::broken_pipe);
    out_.data.insert(out_.data.end(), bytes.begin(), bytes.end());
    out_.ready.cancel();
    co_return;
  }

  asio::awaitable<void> FlushAsync(std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    co_return;
  }

  asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    out_.closed = true;
    out_.ready.cancel();
    co_return;
  }

  asio::awaitable<void> CloseAsync() override {
    pipe_->Close();
    co_return;
  }

 private:
  // Keeps alive the directions that in_ and out_ refer to.
  std::shared_ptr<Pipe> pipe_;
  Direction& in_;
  Direction& out_;
  StopBridge readStop_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryPipe(asio::any_io_executor executor) {
  auto pipe = std::make_shared<Pipe>(executor);
  // The ends are crossed: what this one writes into aToB, the other reads.
  auto a = std::make_unique<MemoryEnd>(pipe, pipe->bToA, pipe->aToB);
  auto b = std::make_unique<MemoryEnd>(pipe, pipe->aToB, pipe->bToA);
  return {std::move(a), std::move(b)};
}

}  // namespace quorvel::protocol
