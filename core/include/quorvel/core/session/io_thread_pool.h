#pragma once
// The core's one io_context and the small pool of threads that runs it, for as long as the owner lives.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace quorvel::core {

class IoThreadPool {
 public:
  explicit IoThreadPool(unsigned threads = 2);
  // Stops the context and joins the threads; work still queued is dropped.
  ~IoThreadPool();
  IoThreadPool(const IoThreadPool&) = delete;
  IoThreadPool& operator=(const IoThreadPool&) = delete;

  asio::io_context& Context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvel::core
