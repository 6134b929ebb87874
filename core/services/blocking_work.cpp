#include "quorvel/core/services/blocking_work.h"

namespace quorvel::core {

WorkerThreads::~WorkerThreads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(gate_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

WorkerThreads& WorkerThreads::Shared() {
  static WorkerThreads threads;
  return threads;
}

void WorkerThreads::Start(std::function<void()> job) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(gate_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([this, &worker, job = std::move(job)]() mutable {
        job();
        job = nullptr;  // whatever the job captured goes before the thread counts as finished
        std::lock_guard lock(gate_);
        worker.finished = true;
      });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
  }
  // Joined outside the gate: a finished thread may still be returning from its last lock of it.
  for (Worker& worker : finished) worker.thread.join();
}

}  // namespace quorvel::core
