#include "quorvel/core/session/process_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

// Everything here runs in a child forked from a process with other threads, before any exec: system calls only,
// no allocation, no locks, no stdio.
namespace quorvel::core {
namespace {

// Asks the reaper to end the tree: its parent-death signal, and what someone sending it a signal means.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kParentDeathSignal = SIGTERM;
// How long the reaper goes on ending descendants that do not die (a process stuck in the kernel) before it exits
// anyway, leaving them to the system.
constexpr int kEndLimitMs = 5000;
constexpr int kRescanMs = 100;
constexpr int kMaxChildren = 256;

void Report(int fd, ReaperReport report) {
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, &report, sizeof report);
}

// The exit code as a shell reports it: the status of a normal exit, 128 + the signal of a killed process.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

long MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

// Decimal digits of `value` at `out`; returns the end.
char* PutNumber(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* PutText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// The number at the start of `text` up to `end`, skipping leading spaces; -1 when there is none.
long ParseNumber(const char*& text, const char* end) {
  while (text < end && *text == ' ') ++text;
  long value = -1;
  while (text < end && *text >= '0' && *text <= '9') value = (value < 0 ? 0 : value * 10) + (*text++ - '0');
  return value;
}

// Reads what fits of `path` into `buffer`; the count, or -1.
ssize_t ReadSmallFile(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + total, size - static_cast<std::size_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += got;
    if (static_cast<std::size_t>(total) == size) break;
  }
  ::close(fd);
  return total;
}

struct Dirent64 {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Calls `visit(number)` for every all-digit name in the directory `path` (process ids, descriptor numbers).
template <typename Visit>
bool ForEachNumberIn(const char* path, Visit visit) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      at += entry->length;
      const char* name = entry->name;
      const char* end = name;
      while (*end != '\0') ++end;
      const char* cursor = name;
      const long number = ParseNumber(cursor, end);
      if (number >= 0 && cursor == end) visit(number, dir);
    }
  }
  ::close(dir);
  return true;
}

// The children of this process (up to kMaxChildren): from /proc/self/task/<pid>/children where the kernel has
// it, else from the parent field of every /proc/<pid>/stat.
int ListChildren(pid_t self, pid_t* children) {
  char path[64];
  char* at = PutText(path, "/proc/");
  at = PutNumber(at, self);
  at = PutText(at, "/task/");
  at = PutNumber(at, self);
  *PutText(at, "/children") = '\0';
  char list[4096];
  const ssize_t got = ReadSmallFile(path, list, sizeof list);
  int count = 0;
  if (got >= 0) {
    const char* cursor = list;
    const char* end = list + got;
    for (long pid; count < kMaxChildren && (pid = ParseNumber(cursor, end)) > 0;) {
      children[count++] = static_cast<pid_t>(pid);
    }
    return count;
  }
  ForEachNumberIn("/proc", [&](long pid, int) {
    if (count >= kMaxChildren) return;
    char statPath[48];
    *PutText(PutNumber(PutText(statPath, "/proc/"), pid), "/stat") = '\0';
    char stat[160];
    const ssize_t length = ReadSmallFile(statPath, stat, sizeof stat);
    if (length <= 0) return;
    // "pid (name) state ppid ...": the name may hold anything, so the fields after it follow its last ')'.
    const char* close = nullptr;
    for (const char* c = stat; c < stat + length; ++c) {
      if (*c == ')') close = c;
    }
    if (close == nullptr || close + 4 >= stat + length) return;
    const char* cursor = close + 4;  // past ") S "
    if (ParseNumber(cursor, stat + length) == self) children[count++] = static_cast<pid_t>(pid);
  });
  return count;
}

bool Kept(int fd, const int* keep, int count) {
  for (int i = 0; i < count; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

// Closes every descriptor but those in `keep`, so that the reaper holds no pipe of the host's open (the control
// pipes of other servers among them, whose end would then never be seen).
void CloseAllExcept(const int* keep, int count) {
#ifdef SYS_close_range
  int highest = 0;
  for (int i = 0; i < count; ++i) highest = keep[i] > highest ? keep[i] : highest;
  bool ranges = true;
  int from = 0;
  for (int fd = 0; fd <= highest + 1 && ranges; ++fd) {
    if (fd <= highest && !Kept(fd, keep, count)) continue;
    if (fd > from && ::syscall(SYS_close_range, from, fd - 1, 0) != 0) ranges = false;
    from = fd + 1;
  }
  if (ranges && ::syscall(SYS_close_range, highest + 1, ~0U, 0) == 0) return;
#endif
  // Kernels before 5.9: the open descriptors, one by one.
  for (int round = 0; round < 4; ++round) {
    int closed = 0;
    ForEachNumberIn("/proc/self/fd", [&](long fd, int listing) {
      if (fd != listing && !Kept(static_cast<int>(fd), keep, count)) closed += ::close(static_cast<int>(fd)) == 0;
    });
    if (closed == 0) break;
  }
}

void SetSignalMask(const sigset_t& mask) { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }

// In the server's child, until exec.
[[noreturn]] void BecomeServer(const ReaperSetup& setup, pid_t reaper) {
  auto fail = [&setup] {
    Report(setup.report, {0, errno});
    ::_exit(127);
  };
  // Its own process group, so a kill reaches its descendants; killed when the reaper ends without stopping it.
  if (::setpgid(0, 0) != 0) fail();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != reaper) ::_exit(127);  // the reaper ended before the signal was armed
  if (::dup2(setup.input, STDIN_FILENO) < 0 || ::dup2(setup.output, STDOUT_FILENO) < 0 ||
      ::dup2(setup.error, STDERR_FILENO) < 0) {
    fail();
  }
  if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) fail();
  // No blocked signals, and the default action for the signals a host commonly ignores or blocks.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  SetSignalMask(none);
  ::execve(setup.file, setup.argv, setup.envp);
  fail();
  ::_exit(127);
}

// Takes what the signal descriptor holds; true when one of them asks for the end.
bool DrainSignals(int signals) {
  bool end = false;
  signalfd_siginfo info;
  while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    end = end || info.ssi_signo != SIGCHLD;
  }
  return end;
}

// Whether the server has ended, without reaping it: its pid and group id stay reserved until it is reaped, so
// the group can still be killed safely.
bool HasEnded(pid_t server) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == server;
}

// Reaps the adopted descendants that ended by themselves (never the server, whose group is killed first).
void ReapOthers(pid_t server) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == server) {
      return;
    }
    int status;
    ::waitpid(info.si_pid, &status, 0);
  }
}

// Ends the server's tree: its group, then every child the reaper has or gains as their parents die, until none
// is left (or kEndLimitMs has passed). The server's wait status, or none when it was not reaped.
bool EndTree(pid_t server, int signals, int& serverStatus) {
  ::killpg(server, SIGKILL);
  bool reaped = false;
  const long deadline = MonotonicMs() + kEndLimitMs;
  pid_t children[kMaxChildren];
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(-1, &status, WNOHANG);  // every child of the reaper's is of the server's tree
      if (done <= 0) {
        if (done < 0 && errno == ECHILD) return reaped;
        break;
      }
      if (done == server) {
        serverStatus = status;
        reaped = true;
      }
    }
    if (MonotonicMs() >= deadline) return reaped;
    const int count = ListChildren(::getpid(), children);
    for (int i = 0; i < count; ++i) {
      // A child that leads a group of its own (setsid) takes that group with it; it is still unreaped here, so
      // the group id is still its own.
      if (::getpgid(children[i]) == children[i]) ::killpg(children[i], SIGKILL);
      ::kill(children[i], SIGKILL);
    }
    pollfd wait{signals, POLLIN, 0};
    ::poll(&wait, 1, kRescanMs);
    DrainSignals(signals);
  }
}

sigset_t WatchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int signal : kEndSignals) sigaddset(&watched, signal);
  return watched;
}

}  // namespace

sigset_t ReaperSignals() { return WatchedSignals(); }

bool BecomeReaper(pid_t host) {
  // Out of the host's process group, so that a Ctrl-C or a hang-up meant for the host does not end the reaper
  // before its work; a subreaper, so that the server's orphans become its children; told by a signal when the
  // host's forking thread ends (the signal follows that thread, also when set after an exec).
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) return false;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) return false;
  SetSignalMask(WatchedSignals());
  if (::getppid() != host) ::_exit(127);  // the host ended before the signal was armed
  return true;
}

void EnterReaper(const ReaperSetup& setup) {
  if (!BecomeReaper(setup.host)) {
    Report(setup.report, {0, errno});
    ::_exit(127);
  }
  RunReaper(setup);
}

void RunReaper(const ReaperSetup& setup) {
  auto fail = [&setup] {
    Report(setup.report, {0, errno});
    ::_exit(127);
  };
  const sigset_t watched = WatchedSignals();
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail();

  // The host's standard streams are not held open here (a pipe of the host's would wait for the reaper too).
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  }
  const int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, setup.input, setup.output,
                      setup.error,  setup.report,  setup.control, signals};
  CloseAllExcept(keep, sizeof keep / sizeof keep[0]);
  // Closed in the server at its exec, which ends the report and leaves the server only its standard streams.
  for (int fd : {setup.input, setup.output, setup.error, setup.report, setup.control}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  const pid_t reaper = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) fail();
  if (server == 0) BecomeServer(setup, reaper);
  Report(setup.report, {server, 0});
  for (int fd : {setup.report, setup.input, setup.output, setup.error}) ::close(fd);

  for (;;) {
    pollfd watch[2] = {{setup.control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watch, 2, -1) < 0 && errno != EINTR) break;
    // The host never writes: readable means closed, by a kill or by the host's end.
    const bool closed = (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool asked = DrainSignals(signals);
    if (closed || asked || HasEnded(server)) break;
    ReapOthers(server);
  }
  int status = 0;
  const bool reaped = EndTree(server, signals, status);
  ::_exit(reaped ? ExitCodeOf(status) : 128 + SIGKILL);
}

}  // namespace quorvel::core
