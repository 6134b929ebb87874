#pragma once
// Child processes on a POSIX system: fork and exec with an argument vector (no shell), the inherited environment
// plus the spec's variables and all three standard streams on pipes. Between the host and the server stands a
// reaper of ours (process_reaper.h), so that the server's whole process tree ends with the server: after its own
// exit, a crash, a kill, the launcher's end, and the host's end even by SIGKILL.
//
// No thread per child: its pipes are stream descriptors read by coroutines on the process's executor, and its
// end (the reaper's, which follows the end of the server's tree) comes through a pidfd (Linux 5.3 and later) or,
// where the kernel has none, SIGCHLD and waitpid on that pid alone, never on any child (the window's toolkit and
// a JVM have children of their own).
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quorvel/core/event.h"
#include "quorvel/core/session/server_process.h"

namespace quorvel::core {

// How the end of a child is noticed.
enum class ExitNotice {
  Pidfd,        // a pidfd that becomes readable, where the kernel has pidfd_open; else as ChildSignal
  ChildSignal,  // SIGCHLD through an Asio signal set, then waitpid(pid, WNOHANG)
};

class SystemServerProcess final : public ServerProcess {
 public:
  // How long after the child's exit the exit code waits for the output readers to reach the end of the output.
  static constexpr std::chrono::seconds kOutputDrainTimeout{2};
  // How long a line for standard input waits for room in a full pipe before the rest of it is dropped.
  static constexpr std::chrono::seconds kWriteTimeout{2};

  struct Ids {
    pid_t reaper;  // our child
    pid_t server;  // the reaper's child, leader of its own process group
  };

  // Takes over the started reaper and its server, the write end of the reaper's control pipe and our ends of the
  // server's pipes, on `executor` (a strand or a single-threaded io_context).
  SystemServerProcess(asio::any_io_executor executor, Ids ids, int control, int standardInput, int standardOutput,
                      int standardError, ExitNotice notice = ExitNotice::Pidfd);
  // Closes our ends of the pipes, which ends the server's tree if it still runs; the reaper is still waited for
  // and reaped on the executor.
  ~SystemServerProcess() override;
  SystemServerProcess(const SystemServerProcess&) = delete;
  SystemServerProcess& operator=(const SystemServerProcess&) = delete;

  // The two output readers start with the first subscription, so the first handler misses no line.
  EventSubscription SubscribeOutputLines(LineBatchHandler handler) override;
  asio::awaitable<int> WaitForExitAsync() override;
  std::shared_future<int> Completion() override;
  void WriteLine(std::string_view line) override;
  // Closes the reaper's control pipe: it kills the server's process group and every descendant it has adopted.
  void Kill() override;

  // The server's pid.
  pid_t Pid() const;

  // What the coroutines of one child share (they outlive this handle until the child is reaped).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// quorvel-reaper beside the running program, or in its installation's library directory, where it is.
std::optional<std::filesystem::path> FindReaperProgram();

struct SystemProcessOptions {
  // The reaper program (process_reaper.h); none: the reaper is a forked copy of this process.
  std::optional<std::filesystem::path> reaper = FindReaperProgram();
  ExitNotice exitNotice = ExitNotice::Pidfd;
};

class SystemProcessLauncher final : public ServerProcessLauncher {
 public:
  SystemProcessLauncher() : SystemProcessLauncher(SystemProcessOptions{}) {}
  explicit SystemProcessLauncher(SystemProcessOptions options) : options_(std::move(options)) {}
  // The servers it started and that still run end with their trees (their reapers' parent-death signal).
  ~SystemProcessLauncher() override = default;

  // Start errors of the system (no such file, permission denied, bad working directory) raise system_error
  // with the system's error code. An argument or variable holding a NUL byte, or a variable name that is empty
  // or holds '=', raises invalid_argument.
  std::unique_ptr<ServerProcess> Start(const ProcessStartSpec& spec, asio::any_io_executor executor) override;
  // The fork is made on the fork thread while the awaiting coroutine's executor goes on.
  asio::awaitable<std::unique_ptr<ServerProcess>> StartAsync(ProcessStartSpec spec,
                                                             asio::any_io_executor executor) override;
  // Start, with the concrete type (tests and benchmarks look at the pid).
  std::unique_ptr<SystemServerProcess> StartProcess(const ProcessStartSpec& spec, asio::any_io_executor executor);

  // A fork's result: the reaper's and the server's pids, or the errno of the step that failed.
  struct ForkOutcome {
    pid_t reaper = -1;
    pid_t server = -1;
    int error = 0;
  };

 private:
  // Runs the forks on one thread of its own: a reaper's parent-death signal follows the thread that forked it,
  // not the process, so that thread lives exactly as long as the launcher. A fork also waits for the server's
  // exec (or its failure), which must not hold up an executor thread.
  class ForkThread {
   public:
    ForkThread();
    ~ForkThread();
    ForkThread(const ForkThread&) = delete;
    ForkThread& operator=(const ForkThread&) = delete;
    // `work` runs on the thread; `done` gets its outcome there.
    void Post(std::function<ForkOutcome()> work, std::function<void(ForkOutcome)> done);
    // `work` run on the thread, waited for.
    ForkOutcome Run(std::function<ForkOutcome()> work);

   private:
    struct Job {
      std::function<ForkOutcome()> work;
      std::function<void(ForkOutcome)> done;
    };
    std::mutex gate_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
  };
  class Prepared;  // a spec turned into what the child needs

  std::unique_ptr<SystemServerProcess> Adopt(const ProcessStartSpec& spec, Prepared& prepared, ForkOutcome forked,
                                             asio::any_io_executor executor);

  const SystemProcessOptions options_;
  ForkThread spawner_;
};

}  // namespace quorvel::core
