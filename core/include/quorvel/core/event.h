#pragma once
// One event type for every service: subscribers are kept in an immutable list that is replaced by
// compare-and-swap, so subscribing, unsubscribing and raising never take a lock. Raise calls the handlers
// synchronously on the raising thread, in subscription order; a handler that wants another thread posts to it.
//
// Unsubscribing waits until no other thread is still running the handler, so whatever the handler uses may go
// right after. Hence: never unsubscribe while holding a lock that the handler takes. A handler may unsubscribe
// itself; that does not wait for its own run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quorvel/core/atomic_snapshot.h"

namespace quorvel::core {

// Unsubscribes when destroyed or reset. Movable, not copyable; it may outlive the event it came from.
class EventSubscription {
 public:
  EventSubscription() = default;
  explicit EventSubscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  EventSubscription(EventSubscription&& other) noexcept : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}
  EventSubscription& operator=(EventSubscription&& other) noexcept {
    if (this != &other) {
      Reset();
      unsubscribe_ = std::exchange(other.unsubscribe_, {});
    }
    return *this;
  }
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription() { Reset(); }

  // Unsubscribes now; the handler is not called by any Raise that starts afterwards, and a call under way on
  // another thread has ended when this returns.
  void Reset() {
    if (auto unsubscribe = std::exchange(unsubscribe_, {})) unsubscribe();
  }
  bool IsActive() const { return static_cast<bool>(unsubscribe_); }

 private:
  std::function<void()> unsubscribe_;
};

template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(const Args&...)>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Keep the returned subscription for as long as the handler should be called.
  [[nodiscard]] EventSubscription Subscribe(Handler handler) {
    const std::uint64_t id = state_->nextId.fetch_add(1, std::memory_order_relaxed);
    auto slot = std::make_shared<Slot>(std::move(handler));
    state_->Replace([&](const List& old) {
      List next(old);
      next.push_back(Subscriber{id, slot});
      return next;
    });
    return EventSubscription([weak = std::weak_ptr<State>(state_), id, slot] {
      if (auto state = weak.lock()) state->Remove(id);
      slot->Retire();
    });
  }

  // Calls every handler subscribed when the call starts and not unsubscribed since. A handler's exception
  // propagates to the raiser and the remaining handlers are not called.
  void Raise(const Args&... args) const {
    const auto subscribers = state_->Snapshot();
    for (const auto& subscriber : *subscribers) subscriber.slot->Call(args...);
  }

  bool HasSubscribers() const { return !state_->Snapshot()->empty(); }

  class Subscribers;
  // The handlers subscribed now, for raising many values with one look at the list (a line-by-line stream):
  // a handler unsubscribed meanwhile is still passed over, one subscribed meanwhile waits for the next look.
  Subscribers Current() const;

 private:
  // One handler, with a count of the calls under way so that unsubscribing can wait for them.
  class Slot {
   public:
    explicit Slot(Handler handler) : handler_(std::move(handler)) {}

    void Call(const Args&... args) {
      running_.fetch_add(1);
      // Checked after counting: a retirement that comes first is seen here, one that comes later waits for us.
      if (retired_.load()) {
        Done();
        return;
      }
      const Frame frame{this, Innermost()};
      Innermost() = &frame;
      struct Finish {
        Slot& slot;
        const Frame& frame;
        ~Finish() {
          Innermost() = frame.outer;
          slot.Done();
        }
      } finish{*this, frame};
      handler_(args...);
    }

    // No new call starts; returns once the calls on other threads have ended.
    void Retire() {
      retired_.store(true);
      int own = 0;  // a handler that unsubscribes itself does not wait for its own call
      for (const Frame* frame = Innermost(); frame != nullptr; frame = frame->outer) own += frame->slot == this;
      for (int running = running_.load(); running > own; running = running_.load()) running_.wait(running);
    }

   private:
    // This thread's calls under way, innermost first, as frames on its stack.
    struct Frame {
      const Slot* slot;
      const Frame* outer;
    };
    static const Frame*& Innermost() {
      thread_local const Frame* innermost = nullptr;
      return innermost;
    }
    void Done() {
      running_.fetch_sub(1);
      if (retired_.load()) running_.notify_all();  // only a retirement waits
    }

    Handler handler_;
    std::atomic<int> running_{0};
    std::atomic<bool> retired_{false};
  };

  struct Subscriber {
    std::uint64_t id;
    std::shared_ptr<Slot> slot;
  };
  using List = std::vector<Subscriber>;

  struct State {
    std::atomic<std::shared_ptr<const List>> subscribers{std::make_shared<const List>()};
    std::atomic<std::uint64_t> nextId{1};

    std::shared_ptr<const List> Snapshot() { return AtomicSnapshot(subscribers); }

    template <typename Change>
    void Replace(Change change) {
      auto old = Snapshot();
      std::shared_ptr<const List> next;
      // Sequentially consistent on failure too, for the reason given in atomic_snapshot.h.
      do {
        next = std::make_shared<const List>(change(*old));
      } while (!subscribers.compare_exchange_weak(old, next));
    }

    void Remove(std::uint64_t id) {
      Replace([id](const List& old) {
        List next;
        next.reserve(old.size());
        for (const auto& subscriber : old) {
          if (subscriber.id != id) next.push_back(subscriber);
        }
        return next;
      });
    }
  };

  // Shared with the subscriptions, so that one outliving the event unsubscribes harmlessly.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename... Args>
class Event<Args...>::Subscribers {
 public:
  void Raise(const Args&... args) const {
    for (const auto& subscriber : *list_) subscriber.slot->Call(args...);
  }

 private:
  friend class Event;
  explicit Subscribers(std::shared_ptr<const List> list) : list_(std::move(list)) {}
  std::shared_ptr<const List> list_;
};

template <typename... Args>
typename Event<Args...>::Subscribers Event<Args...>::Current() const {
  return Subscribers(state_->Snapshot());
}

}  // namespace quorvel::core
