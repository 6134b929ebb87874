#pragma once
// The online marks a relay owes its registry. Devices come and go in the order of the device table; their marks
// (an offline one with the device's last-seen time) are written one at a time on the registry lane, each
// device's latest state only, so that a call that waits on a lock (an operator's open transaction) holds up no
// hello and no other call. A mark that cannot be written stays owed and is tried again every retry interval
// until it is: the registry's marks are only ever rewritten where they were not written, never all of them.
//
// While marks are owed, a registry that can (a fleet's) covers them: it counts every device with a port on this
// relay as online, so that an operator's forget never deletes a device that is served unmarked. A device is
// welcomed once its mark is covered or has been tried; where nothing covers it, once it has been tried.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/registry_lane.h"

namespace quorvel::relay {

class OnlineMarks {
 public:
  // Runs `call` on the registry, saying what it does; false when it failed (and the failure has been dealt with).
  using Use = std::function<bool(std::string_view what, const std::function<void()>& call)>;
  // Which mark of a device was set: a later one of the same device replaces it.
  struct Ticket {
    std::string idHex;
    std::uint64_t serial = 0;
  };

  // Marks are written on `calls`, covered on `cover` (a lane of its own: covering must never wait behind a call
  // that waits on a lock), and retried on `timers` until `stop`.
  OnlineMarks(DeviceRegistry& registry, RegistryLane& calls, RegistryLane& cover, Use use, asio::any_io_executor timers,
              std::chrono::milliseconds retryInterval, std::stop_token stop);
  OnlineMarks(const OnlineMarks&) = delete;
  OnlineMarks& operator=(const OnlineMarks&) = delete;

  // Owes the device's mark. Called in the order of the device table (under its lock). `confirm`: it came back to a
  // provisional reservation, which is written as its own together with the mark.
  Ticket Set(const std::string& idHex, bool online, bool confirm = false);
  // Until the mark has been tried once: written, or its writing failed.
  asio::awaitable<void> TriedAsync(Ticket ticket);
  // Until the mark has been tried once, or the registry counts the device as online meanwhile.
  asio::awaitable<void> CountedOnlineAsync(Ticket ticket);

 private:
  struct Owing {
    bool online = false;
    bool confirm = false;      // ConfirmReservation is owed too
    std::uint64_t serial = 0;  // of the Set it holds
    std::uint64_t tried = 0;   // the last serial tried
  };
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
    Ticket ticket;
    bool coverSuffices = false;
    bool done = false;  // under the lock
    asio::steady_timer wake;
  };

  asio::awaitable<void> WaitAsync(Ticket ticket, bool coverSuffices);
  // With the lock held.
  bool Settled(const Waiter& waiter) const;
  void WakeSettled();
  void StartWriting();
  void RequestCover(bool cover);
  // On the registry lane: writes what is owed, in order, until it is all written or a write fails.
  void WriteOwed();
  // On the cover lane; `generation` tells the latest request from those it replaced.
  void Cover(bool cover, std::uint64_t generation);
  void RetryLater();

  DeviceRegistry& registry_;
  RegistryLane& calls_;
  RegistryLane& coverLane_;
  Use use_;
  asio::any_io_executor timers_;
  std::chrono::milliseconds retryInterval_;
  std::stop_token stop_;
  const bool coverable_;

  std::mutex gate_;
  std::uint64_t nextSerial_ = 1;
  std::map<std::string, Owing> owed_;  // by device id (hex)
  std::deque<std::string> order_;      // the ids in owed_, oldest first
  bool writing_ = false;               // a WriteOwed is handed over or running
  bool writeFailed_ = false;           // the last write failed; nothing is written until the retry
  bool retrying_ = false;              // a retry is waiting for its time
  bool coverWanted_ = false;           // as last asked of the registry
  bool covered_ = false;               // the registry confirmed the cover that is wanted now
  std::uint64_t coverGeneration_ = 0;  // of the latest request
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvel::relay
