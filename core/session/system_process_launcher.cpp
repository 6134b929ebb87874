#include "quorvel/core/session/system_process_launcher.h"

#include "quorvel/core/services/install_layout.h"
#include "quorvel/core/session/process_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace quorvel::core {
namespace {

// A file descriptor closed when it goes out of scope unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

[[noreturn]] void ThrowSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Moves a descriptor above the standard streams, so that setting up the child's 0, 1 and 2 cannot overwrite it.
OwnedFd AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return OwnedFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  if (moved < 0) ThrowSystemError("cannot create a pipe for the child");
  return OwnedFd(moved);
}

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Both ends close on exec, so no other child started meanwhile inherits them and keeps the pipe open.
Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError("cannot create a pipe for the child");
  Pipe pipe;
  pipe.read = AboveStandardStreams(fds[0]);
  pipe.write = AboveStandardStreams(fds[1]);
  return pipe;
}

void RequireNoNul(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " holds a NUL byte");
  }
}

// The inherited environment with the spec's variables added or replacing inherited ones.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (!overrides.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("not an environment variable name: '" + name + "'");
    }
    RequireNoNul(name, "an environment variable name");
    RequireNoNul(value, "an environment variable value");
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// The argument vectors, the environment and the pipes of one child, made before the fork: after it, the child
// may only make system calls.
class SystemProcessLauncher::Prepared {
 public:
  Prepared(const ProcessStartSpec& spec, const std::optional<std::filesystem::path>& reaperProgram)
      : fileName_(spec.fileName), workingDirectory_(spec.workingDirectory) {
    RequireNoNul(spec.fileName, "the program path");
    RequireNoNul(spec.workingDirectory, "the working directory");
    argumentTexts_.push_back(spec.fileName);
    for (const auto& argument : spec.arguments) {
      RequireNoNul(argument, "an argument");
      argumentTexts_.push_back(argument);
    }
    environmentTexts_ = ChildEnvironment(spec.environment);
    argv_ = PointersTo(argumentTexts_);
    envp_ = PointersTo(environmentTexts_);
    input_ = MakePipe();
    output_ = MakePipe();
    error_ = MakePipe();
    control_ = MakePipe();
    report_ = MakePipe();
    if (reaperProgram) {
      reaperTexts_ = {reaperProgram->string(),
                      std::to_string(::getpid()),
                      std::to_string(control_.read.Get()),
                      std::to_string(report_.write.Get()),
                      std::to_string(input_.read.Get()),
                      std::to_string(output_.write.Get()),
                      std::to_string(error_.write.Get()),
                      workingDirectory_};
      reaperTexts_.insert(reaperTexts_.end(), argumentTexts_.begin(), argumentTexts_.end());
      reaperArgv_ = PointersTo(reaperTexts_);
    }
  }

  // On the fork thread: forks the reaper, which starts the server, and waits for the server's exec. The reaper's
  // parent-death signal fires when this thread ends. Errors come back as an errno, not as exceptions: the caller
  // is on another thread.
  ForkOutcome Fork() {
    const pid_t reaper = reaperArgv_.empty() ? ForkReaper() : SpawnReaper();
    if (reaper < 0) return {-1, -1, errno};
    report_.write = OwnedFd();
    const ForkOutcome outcome = ReadReport(reaper);
    if (outcome.error != 0) {
      // The reaper ends at once after a failed start (its server, if any, is gone).
      int ignored;
      while (::waitpid(reaper, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    return outcome;
  }

  // Our ends of the pipes, which do not block: a command line that does not fit the pipe must not block the
  // executor. The reaper's and the server's ends are closed when this goes.
  struct Ends {
    int control, input, output, error;
  };
  Ends TakeOurEnds() {
    for (int fd : {input_.write.Get(), output_.read.Get(), error_.read.Get()}) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return {control_.write.Release(), input_.write.Release(), output_.read.Release(), error_.read.Release()};
  }

 private:
  // The reaper program, spawned without a copy of the host's memory (vfork, then exec), with the descriptors
  // its command line names left open and the signals it watches blocked and at their default action.
  pid_t SpawnReaper() {
#if defined(__ANDROID__) && __ANDROID_API__ < 28
    // No posix_spawn before Android 9: a fork that execs at once, which shares the host's pages only that long.
    const pid_t reaper = ::fork();
    if (reaper != 0) return reaper;
    const sigset_t watched = ReaperSignals();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&watched, signal) == 1) ::sigaction(signal, &standard, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    ::setpgid(0, 0);
    for (int fd :
         {control_.read.Get(), report_.write.Get(), input_.read.Get(), output_.write.Get(), error_.write.Get()}) {
      ::fcntl(fd, F_SETFD, 0);
    }
    ::execve(reaperArgv_[0], reaperArgv_.data(), envp_.data());
    const ReaperReport failed{0, errno};
    [[maybe_unused]] const auto written = ::write(report_.write.Get(), &failed, sizeof failed);
    ::_exit(127);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd :
         {control_.read.Get(), report_.write.Get(), input_.read.Get(), output_.write.Get(), error_.write.Get()}) {
      posix_spawn_file_actions_adddup2(&actions, fd, fd);  // the same number: only its close-on-exec goes
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const sigset_t watched = ReaperSignals();
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &watched);
    posix_spawnattr_setsigdefault(&attributes, &watched);
    pid_t reaper = -1;
    const int failed = ::posix_spawn(&reaper, reaperArgv_[0], &actions, &attributes, reaperArgv_.data(), envp_.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    errno = failed;
    return failed == 0 ? reaper : -1;
#endif
  }

  // Without the program: a forked copy of the host is the reaper.
  pid_t ForkReaper() {
    const ReaperSetup setup{fileName_.c_str(),   argv_.data(),
                            envp_.data(),        workingDirectory_.empty() ? nullptr : workingDirectory_.c_str(),
                            input_.read.Get(),   output_.write.Get(),
                            error_.write.Get(),  report_.write.Get(),
                            control_.read.Get(), ::getpid()};
    const pid_t reaper = ::fork();
    if (reaper == 0) EnterReaper(setup);
    return reaper;
  }

  // The server's pid from the reaper, then nothing once the server's exec has closed the pipe; an errno when a
  // step before it failed.
  ForkOutcome ReadReport(pid_t reaper) {
    pid_t server = -1;
    int error = 0;
    for (;;) {
      ReaperReport message;
      const ssize_t count = ::read(report_.read.Get(), &message, sizeof message);
      if (count < 0 && errno == EINTR) continue;
      if (count != static_cast<ssize_t>(sizeof message)) break;
      if (message.error != 0)
        error = message.error;
      else
        server = message.serverPid;
    }
    if (error == 0 && server <= 0) error = EIO;  // the reaper ended before it said anything
    if (error != 0) return {-1, -1, error};
    return {reaper, server, 0};
  }

  std::string fileName_;
  std::string workingDirectory_;
  std::vector<std::string> argumentTexts_;
  std::vector<std::string> environmentTexts_;
  std::vector<std::string> reaperTexts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::vector<char*> reaperArgv_;
  Pipe input_;
  Pipe output_;
  Pipe error_;
  Pipe control_;  // held open by the host while the server may run
  Pipe report_;
};

std::optional<std::filesystem::path> FindReaperProgram() {
  return InstallLayout::OfThisProgram().FindCompanion(kReaperProgramName);
}

SystemProcessLauncher::ForkThread::ForkThread() {
  thread_ = std::thread([this] {
    std::unique_lock lock(gate_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.done(job.work());
      lock.lock();
    }
  });
}

SystemProcessLauncher::ForkThread::~ForkThread() {
  {
    std::lock_guard lock(gate_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SystemProcessLauncher::ForkThread::Post(std::function<ForkOutcome()> work, std::function<void(ForkOutcome)> done) {
  std::lock_guard lock(gate_);
  jobs_.push_back({std::move(work), std::move(done)});
  wake_.notify_one();
}

SystemProcessLauncher::ForkOutcome SystemProcessLauncher::ForkThread::Run(std::function<ForkOutcome()> work) {
  std::promise<ForkOutcome> outcome;
  auto result = outcome.get_future();
  Post(std::move(work), [&outcome](ForkOutcome forked) { outcome.set_value(forked); });
  return result.get();
}

std::unique_ptr<SystemServerProcess> SystemProcessLauncher::Adopt(const ProcessStartSpec& spec, Prepared& prepared,
                                                                  ForkOutcome forked, asio::any_io_executor executor) {
  if (forked.error != 0) {
    throw std::system_error(forked.error, std::generic_category(), "cannot start " + spec.fileName);
  }
  const Prepared::Ends ends = prepared.TakeOurEnds();
  return std::make_unique<SystemServerProcess>(std::move(executor),
                                               SystemServerProcess::Ids{forked.reaper, forked.server}, ends.control,
                                               ends.input, ends.output, ends.error, options_.exitNotice);
}

std::unique_ptr<ServerProcess> SystemProcessLauncher::Start(const ProcessStartSpec& spec,
                                                            asio::any_io_executor executor) {
  return StartProcess(spec, std::move(executor));
}

std::unique_ptr<SystemServerProcess> SystemProcessLauncher::StartProcess(const ProcessStartSpec& spec,
                                                                         asio::any_io_executor executor) {
  Prepared prepared(spec, options_.reaper);
  const ForkOutcome forked = spawner_.Run([&prepared] { return prepared.Fork(); });
  return Adopt(spec, prepared, forked, std::move(executor));
}

asio::awaitable<std::unique_ptr<ServerProcess>> SystemProcessLauncher::StartAsync(ProcessStartSpec spec,
                                                                                  asio::any_io_executor executor) {
  auto prepared = std::make_shared<Prepared>(spec, options_.reaper);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto initiate = [this, prepared, here](auto handler) {
    // The awaiting executor is kept busy (its io_context does not run out of work) until the outcome is back.
    auto target = asio::prefer(asio::get_associated_executor(handler, here), asio::execution::outstanding_work.tracked);
    // The handler is move-only and std::function copies: it travels behind a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    spawner_.Post([prepared] { return prepared->Fork(); },
                  [target, shared](ForkOutcome forked) {
                    asio::post(target, [shared, forked]() mutable { std::move (*shared)(forked); });
                  });
  };
  // Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.
  auto forking =
      asio::async_initiate<const asio::use_awaitable_t<>, void(ForkOutcome)>(std::move(initiate), asio::use_awaitable);
  const ForkOutcome forked = co_await std::move(forking);
  co_return Adopt(spec, *prepared, forked, std::move(executor));
}

}  // namespace quorvel::core
