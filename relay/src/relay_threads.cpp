#include "quorvel/relay/relay_threads.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvel::relay {

RelayThreads::RelayThreads(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (unsigned i = 1; i < count; ++i) guards_.emplace_back(contexts_[i]->get_executor());
}

RelayThreads::~RelayThreads() = default;

asio::any_io_executor RelayThreads::Next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[turn]->get_executor();
}

void RelayThreads::Run(const std::function<bool()>& drained, std::chrono::milliseconds limit) {
  std::mutex failureLock;
  std::exception_ptr failure;
  std::atomic<bool> failed = false;
  auto run = [&](asio::io_context& context) {
    try {
      context.run();
    } catch (...) {
      {
        std::lock_guard lock(failureLock);
        if (!failure) failure = std::current_exception();
      }
      failed = true;
      for (auto& each : contexts_) each->stop();
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.emplace_back(run, std::ref(*contexts_[i]));
  run(Main());
  // The relay has stopped; what is still closing on the other threads may need them a little longer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!failed && !drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  guards_.clear();
  for (auto& thread : others) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::relay
