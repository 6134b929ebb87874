/*
 * Runs one io_context on a fixed set of threads, with a work guard that keeps them waiting while
 * idle.
 */
#include "quorvel/core/session/io_thread_pool.h"

namespace quorvel::core {

IoThreadPool::IoThreadPool(unsigned threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreadPool::~IoThreadPool() {
  work_.reset();
  io_.stop();
  threads_.clear();  // joins
}

}  // namespace quorvel::core
