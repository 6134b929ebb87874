#pragma once
// Child processes on a POSIX system: fork and exec with an argument vector (no shell), the inherited environment
// plus the spec's variables, all three standard streams on pipes, and the child leading its own process group
// so that Kill ends everything it started. A child never outlives its host: it is killed by the system when the
// host ends without stopping it (a parent-death signal), even by SIGKILL.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "quorvel/core/event.h"
#include "quorvel/core/session/server_process.h"

namespace quorvel::core {

class SystemServerProcess final : public ServerProcess {
 public:
  // How long after the child's exit the exit code waits for the output readers to reach the end of the output.
  static constexpr std::chrono::seconds kOutputDrainTimeout{2};
  // How long WriteLine waits for room in a full standard-input pipe before it drops the rest of the line.
  static constexpr std::chrono::seconds kWriteTimeout{2};

  // Takes over the started child `pid` (leader of its own process group) and our ends of its pipes.
  SystemServerProcess(pid_t pid, int standardInput, int standardOutput, int standardError);
  ~SystemServerProcess() override;
  SystemServerProcess(const SystemServerProcess&) = delete;
  SystemServerProcess& operator=(const SystemServerProcess&) = delete;

  // The two output readers start with the first subscription, so the first handler misses no line.
  EventSubscription SubscribeOutputLines(LineBatchHandler handler) override;
  std::shared_future<int> Completion() override { return completion_; }
  void WriteLine(std::string_view line) override;
  void Kill() override;

  pid_t Pid() const { return pid_; }

 private:
  void ReadOutput(int fd);
  void WatchExit();
  int WaitForChild();

  const pid_t pid_;
  int input_;
  const int output_;
  const int error_;
  int wake_ = -1;  // eventfd: readable once the process is being disposed
  std::atomic<bool> disposing_{false};

  Event<LineBatch> outputLines_;
  std::once_flag readersStarted_;

  std::mutex readersGate_;  // guards readersRunning_
  std::condition_variable readersDone_;
  // Counted from the start: a child that exits before anyone subscribed still has its output read (into the
  // first subscriber) before the exit code is published, or the exit code comes kOutputDrainTimeout late.
  int readersRunning_ = 2;

  std::mutex reapGate_;  // kill(pid) only while the pid is still ours
  bool reaped_ = false;

  std::mutex writeGate_;  // one line at a time on standard input

  std::promise<int> exit_;
  std::shared_future<int> completion_;

  // Declared last: destroyed (joined) first, while everything they use still exists.
  std::jthread outputReader_;
  std::jthread errorReader_;
  std::jthread exitWatcher_;
};

class SystemProcessLauncher final : public ServerProcessLauncher {
 public:
  SystemProcessLauncher() = default;
  // The children it started and that still run are killed (their parent-death signal).
  ~SystemProcessLauncher() override = default;

  // Start errors of the system (no such file, permission denied, bad working directory) raise system_error
  // with the system's error code. An argument or variable holding a NUL byte, or a variable name that is empty
  // or holds '=', raises invalid_argument.
  std::unique_ptr<ServerProcess> Start(const ProcessStartSpec& spec) override;
  // The same, with the concrete type (tests and benchmarks look at the pid).
  std::unique_ptr<SystemServerProcess> StartProcess(const ProcessStartSpec& spec);

  // A fork's result: the child's pid, or the errno of the step that failed.
  struct ForkOutcome {
    pid_t pid = -1;
    int error = 0;
  };

 private:
  // Runs the forks on one thread of its own: a child's parent-death signal follows the thread that forked it,
  // not the process, so that thread lives exactly as long as the launcher.
  class ForkThread {
   public:
    ForkThread();
    ~ForkThread();
    ForkThread(const ForkThread&) = delete;
    ForkThread& operator=(const ForkThread&) = delete;
    // `work` runs on the thread; its outcome comes back here.
    ForkOutcome Run(std::function<ForkOutcome()> work);

   private:
    struct Job {
      std::function<ForkOutcome()> work;
      ForkOutcome outcome;
      bool done = false;  // under gate_
    };
    std::mutex gate_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
  };
  ForkThread spawner_;
};

}  // namespace quorvel::core
