#pragma once
// The registry as the relay uses it: every call on a lane of its own (RegistryLane), never on the threads that
// serve connections, as many calls at once as the registry takes; the registry going away logged once (not at
// every call that fails meanwhile), and its coming back once every kind of call that failed has worked again
// (RegistryHealth); the online marks it is owed (OnlineMarks); and a word in the log when its storage goes wrong.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/locked.h"
#include "quorvel/relay/online_marks.h"
#include "quorvel/relay/registry_health.h"
#include "quorvel/relay/registry_lane.h"
#include "quorvel/relay/relay_context.h"

namespace quorvel::relay {

class RegistryCalls {
 public:
  RegistryCalls(DeviceRegistry& registry, RelayContext& relay);

  DeviceRegistry& Registry() { return registry_; }
  OnlineMarks& Marks() { return marks_; }

  // On the lane: runs `use`, a call of kind `what`, on the registry; false when that failed.
  template <typename F>
  bool Use(std::string_view what, F use);
  // Runs `work` on the lane; the awaiting coroutine goes on on its own executor with what it returned.
  template <typename F>
  auto RunAsync(F work) {
    return lane_.RunAsync(std::move(work));
  }
  // Queues `work` on the lane; nothing waits for it.
  void Post(std::function<void()> work) { lane_.Post(std::move(work)); }
  // On the lane: says once in the log that the registry's storage went wrong (its file replaced, say), and once
  // that it is right again. One call at a time.
  void WatchStorage();

 private:
  void LogLost(std::string_view what, const std::exception& failure);

  DeviceRegistry& registry_;
  RelayContext& relay_;
  Locked<RegistryHealth> health_;  // registry calls run on several threads
  std::string storageProblem_;     // touched by WatchStorage only
  // Owed online marks; used by what the lanes run, so it goes after them.
  OnlineMarks marks_;
  // Every registry call after the start, as many at once as the registry takes; so that what it was handed still
  // runs (the last online marks) before anything it uses goes, the relay keeps this last.
  RegistryLane lane_;
  // Where marks are covered while they are owed: a thread of its own, since covering must not wait behind calls
  // that wait on a lock.
  RegistryLane coverLane_;
};

template <typename F>
bool RegistryCalls::Use(std::string_view what, F use) {
  try {
    use();
  } catch (const std::exception& e) {
    // Said with the lock held: the lines of calls that end at once on several threads come in the order of the
    // state.
    auto health = health_.Lock();
    if (health->Failed(what)) LogLost(what, e);
    return false;
  }
  // The marks it missed meanwhile are still owed (OnlineMarks) and written in their turn.
  auto health = health_.Lock();
  if (health->Succeeded(what)) {
    relay_.Log("registry-back", {}, "the registry can be used again: new devices are let in");
  }
  return true;
}

}  // namespace quorvel::relay
