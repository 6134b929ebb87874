#pragma once
// A byte stream for tests: reads come from a script, writes and flushes are recorded in order.
#include <asio/steady_timer.hpp>
#include <deque>
#include <string>
#include <vector>

#include "quorvel/protocol/byte_stream.h"
#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol::testing_support {

class ScriptedStream final : public ByteStream {
 public:
  // End makes a read return 0 once the script is used up; Silence makes it wait until it is
  // stopped.
  enum class AfterScript { End, Silence };

  ScriptedStream(asio::any_io_executor ex, Bytes script, AfterScript after)
      : executor_(ex), script_(script.begin(), script.end()), after_(after), gate_(ex) {}

  // Every write call, flush and shutdown of sending, in order: "W<n>", "F" and "S".
  std::vector<std::string> events;
  Bytes written;
  bool failWrites = false;
  bool closed = false;
  // Whether its end leaves the other direction open (CarriesHalfClose).
  bool halfClose = true;
  // While shut, writes wait for Open().
  bool gateShut = false;
  // Lets a test confirm that a write has reached the gate before it goes on.
  int writesWaiting = 0;

  void Open() {
    // Cleared before the cancel, because a woken write tests the flag again and would go back to
    // waiting.
    gateShut = false;
    gate_.cancel();
  }

  asio::any_io_executor Executor() const override { return executor_; }

  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    if (!script_.empty()) {
      // A read may take part of the script; the rest stays for the next one.
      std::size_t n = std::min(buffer.size(), script_.size());
      std::copy_n(script_.begin(), n, buffer.begin());
      script_.erase(script_.begin(), script_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    if (after_ == AfterScript::End) co_return 0;
    // This timer does not expire in practice, so the stop token is what ends the wait.
    asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
    co_await AwaitStoppable(stop, [&never](auto token) { return never.async_wait(token); });
    co_return 0;
  }

  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    while (gateShut) {
      ++writesWaiting;
      gate_.expires_at(asio::steady_timer::time_point::max());
      // Open() wakes the write by cancelling its timer. The resulting system_error is swallowed so
      // that the loop can look at gateShut again.
      try {
        co_await AwaitStoppable(stop, [this](auto token) { return gate_.async_wait(token); });
      } catch (const std::system_error&) {
      }
      --writesWaiting;
    }
    if (failWrites) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    events.push_back("W" + std::to_string(bytes.size()));
    written.insert(written.end(), bytes.begin(), bytes.end());
  }

  asio::awaitable<void> FlushAsync(std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    events.push_back("F");
    // Without an await in the body, this is what makes the function a coroutine, so its exception
    // appears at the caller's co_await.
    co_return;
  }

  // Recorded as "S".
  asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) override {
    if (stop.stop_requested()) throw OperationCancelled();
    events.push_back("S");
    co_return;
  }

  bool CarriesHalfClose() const override { return halfClose; }

  asio::awaitable<void> CloseAsync() override {
    closed = true;
    co_return;
  }

 private:
  asio::any_io_executor executor_;
  std::deque<std::uint8_t> script_;
  AfterScript after_;
  asio::steady_timer gate_;
};

}  // namespace quorvel::protocol::testing_support
