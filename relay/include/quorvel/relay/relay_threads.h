#pragma once
// The threads a relay runs on, each running an io_context of its own. A connection is handed to one of them when
// it is accepted and stays there, so serving it never waits for another thread to wake up.
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::relay {

class RelayThreads {
 public:
  // `count` threads, at least one; 0: one per core.
  explicit RelayThreads(unsigned count);
  ~RelayThreads();
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  unsigned Count() const { return static_cast<unsigned>(contexts_.size()); }
  // Where the relay listens and does its own timed work; it runs out of work once the relay has stopped.
  asio::io_context& Main() { return *contexts_.front(); }
  // The next thread in turn. Each thread runs its io_context alone, so work on one needs no strand.
  asio::any_io_executor Next();
  // Runs every thread, Main on the calling one. Once Main has run out of work, waits (at most `limit`) until
  // `drained` holds, then lets the other threads finish what they have and joins them. A failure that escapes a
  // handler stops every thread and is raised here.
  void Run(const std::function<bool()>& drained, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;  // keep the threads other than Main running until the relay has drained
  std::atomic<std::size_t> next_ = 0;
};

}  // namespace quorvel::relay
