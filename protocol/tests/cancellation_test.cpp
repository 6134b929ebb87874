#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/testing/loopback.h"

namespace quorvel::protocol {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::RunSync;

TEST(CancellationTest, TimeLimitRaisesTimeoutError) {
  asio::io_context io;
  EXPECT_THROW(RunSync(io, RunWithTimeout({}, 20ms, [](std::stop_token t) { return DelayAsync(10s, t); })),
               TimeoutError);
}

TEST(CancellationTest, CallerStopRaisesOperationCancelledEvenUnderATimeLimit) {
  asio::io_context io;
  std::stop_source stop;
  // Declared after stop, so its destructor joins the thread before stop is destroyed.
  std::jthread requester([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();  // from another thread, as a user interface would
  });
  EXPECT_THROW(RunSync(io, RunWithTimeout(stop.get_token(), 10s, [](std::stop_token t) { return DelayAsync(10s, t); })),
               OperationCancelled);
}

TEST(CancellationTest, WorkThatFinishesInTimeReturnsItsResult) {
  asio::io_context io;
  int value = RunSync(io, RunWithTimeout({}, 10s, [](std::stop_token t) -> asio::awaitable<int> {
                        co_await DelayAsync(1ms, t);
                        co_return 42;
                      }));
  EXPECT_EQ(value, 42);
}

TEST(CancellationTest, AlreadyStoppedTokenFailsAtOnce) {
  asio::io_context io;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(RunSync(io, DelayAsync(10s, stop.get_token())), OperationCancelled);
}

}  // namespace
}  // namespace quorvel::protocol
