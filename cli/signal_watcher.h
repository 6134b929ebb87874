#pragma once
// The host's signals: SIGINT, SIGTERM and SIGHUP are taken by one thread of their own (they are blocked in every
// other thread, so the watcher must be made before any thread is started). The first signal, or RequestStop,
// asks for a stop; each further signal runs the handler given to OnRepeat (the host kills the server then).
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quorvel::cli {

class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Fires at the first signal or RequestStop.
  std::stop_token Token() const { return stop_.get_token(); }
  bool StopRequested() const { return stop_.stop_requested(); }
  // Asks for a stop as a signal would (the output was closed, say); `why` is kept for the last line.
  void RequestStop(const std::string& why);
  std::string Reason() const;
  // Runs `handler` (on the watcher's thread) for each signal after the first. Replacing it waits for a run under
  // way, so pass an empty handler before what it uses goes.
  void OnRepeat(std::function<void()> handler);

 private:
  void Watch(std::stop_token stop);

  sigset_t signals_{};
  std::stop_source stop_;
  mutable std::mutex gate_;  // guards reason_
  std::string reason_;
  std::mutex repeatGate_;  // guards onRepeat_ and is held while it runs
  std::function<void()> onRepeat_;
  std::jthread thread_;
};

}  // namespace quorvel::cli
