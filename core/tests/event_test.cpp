#include "quorvel/core/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::core {
namespace {

TEST(Event, RaisesToEverySubscriberInOrder) {
  Event<int> event;
  std::vector<int> seen;
  auto first = event.Subscribe([&](int v) { seen.push_back(v); });
  auto second = event.Subscribe([&](int v) { seen.push_back(v * 10); });
  event.Raise(3);
  // The second handler multiplies by ten, so the one comparison shows that both received the 3 and
  // that they ran in the order of subscription.
  EXPECT_EQ(seen, (std::vector<int>{3, 30}));
}

// The subscribers looked up once for many values: one unsubscribed after the look is passed over from then on,
// one subscribed after it waits for the next look.
TEST(Event, CurrentSubscribersRaiseManyValuesWithOneLook) {
  Event<int> event;
  std::vector<int> seen;
  auto early = event.Subscribe([&](int v) { seen.push_back(v); });
  auto leaving = event.Subscribe([&](int v) { seen.push_back(v * 10); });
  const auto subscribers = event.Current();
  auto late = event.Subscribe([&](int v) { seen.push_back(v * 100); });
  subscribers.Raise(1);
  leaving.Reset();
  subscribers.Raise(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 2}));
  event.Current().Raise(3);
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 2, 3, 300}));
}

TEST(Event, DroppingTheSubscriptionUnsubscribes) {
  Event<> event;
  int calls = 0;
  {
    auto subscription = event.Subscribe([&] { ++calls; });
    event.Raise();
    EXPECT_TRUE(event.HasSubscribers());
  }
  event.Raise();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(event.HasSubscribers());
}

TEST(Event, ResetUnsubscribesOnlyThatHandler) {
  Event<> event;
  int a = 0, b = 0;
  auto first = event.Subscribe([&] { ++a; });
  auto second = event.Subscribe([&] { ++b; });
  first.Reset();
  event.Raise();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(first.IsActive());
}

TEST(Event, ASubscriptionMayOutliveItsEvent) {
  EventSubscription subscription;
  {
    Event<> event;
    subscription = event.Subscribe([] {});
  }
  subscription.Reset();  // must not touch the destroyed event
  SUCCEED();
}

TEST(Event, AHandlerMayUnsubscribeItselfWhileRaised) {
  Event<> event;
  int calls = 0;
  // Declared before it is assigned so that the handler can capture it by reference. Reset then
  // runs inside the handler's own call, so it must not wait for that call to end, or the thread
  // would wait for itself.
  EventSubscription subscription;
  subscription = event.Subscribe([&] {
    ++calls;
    subscription.Reset();
  });
  event.Raise();
  event.Raise();
  EXPECT_EQ(calls, 1);
}

// Whatever a handler uses may go as soon as its subscription is reset: a call already under way on another
// thread is waited for.
TEST(Event, UnsubscribingWaitsForACallUnderWayOnAnotherThread) {
  Event<> event;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto subscription = event.Subscribe([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread raiser([&] { event.Raise(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> reset{false};
  std::thread unsubscriber([&] {
    subscription.Reset();
    reset = true;
    EXPECT_TRUE(finished.load());  // the handler had ended before Reset returned
  });
  // Gives the unsubscriber time to reach Reset while the handler is still held. If that thread is
  // slow to start, reset is still false, so the delay cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reset.load());
  release = true;
  unsubscriber.join();
  raiser.join();
  EXPECT_TRUE(reset.load());
}

TEST(Event, ConcurrentSubscribersAreNeverLost) {
  Event<> event;
  std::atomic<int> calls{0};
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never reallocates. Keeping the subscriptions here also holds the handlers registered
  // until the final raise.
  std::vector<std::vector<EventSubscription>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        kept[t].push_back(event.Subscribe([&] { ++calls; }));
        event.Raise();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The raises inside the threads reach a varying number of handlers, so their count is discarded.
  // The last raise must then call exactly 4 * 200 = 800.
  calls = 0;
  event.Raise();
  EXPECT_EQ(calls, kThreads * kEach);
}

}  // namespace
}  // namespace quorvel::core
