#include "signal_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace quorvel::cli {
namespace {

// How often the watcher looks up from waiting, so that it can be joined.
constexpr long kWakeNanoseconds = 200'000'000;

}  // namespace

SignalWatcher::SignalWatcher() {
  sigemptyset(&signals_);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, signal);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  thread_.join();
}

void SignalWatcher::RequestStop(const std::string& why) {
  {
    std::lock_guard lock(gate_);
    if (reason_.empty()) reason_ = why;
  }
  stop_.request_stop();
}

std::string SignalWatcher::Reason() const {
  std::lock_guard lock(gate_);
  return reason_;
}

void SignalWatcher::OnRepeat(std::function<void()> handler) {
  // Waits for a run of the old handler, so that what it uses may go once this returns.
  std::lock_guard lock(repeatGate_);
  onRepeat_ = std::move(handler);
}

void SignalWatcher::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const timespec tick{0, kWakeNanoseconds};
    const int signal = sigtimedwait(&signals_, nullptr, &tick);
    if (signal < 0) continue;  // the tick, or an interruption
    if (!stop_.stop_requested()) {
      RequestStop(std::string("signal SIG") + sigabbrev_np(signal));
      continue;
    }
    std::lock_guard lock(repeatGate_);
    if (onRepeat_) onRepeat_();
  }
}

}  // namespace quorvel::cli
