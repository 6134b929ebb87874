#pragma once
// The reaper: a small process of ours between the host and the server. The host forks it, it forks and execs the
// server, and it makes sure that the server's whole process tree ends with the server.
//
// Why a process of its own: the tree must end also when the host is killed outright (SIGKILL), when nothing of
// the host runs any more. A cgroup of the session with cgroup.kill would do that, but it needs a writable cgroup
// of our own, which containers and Android do not give; a parent-death signal reaches only the direct child, and
// process groups and sessions are left by a helper that calls setsid. The reaper is a child subreaper
// (PR_SET_CHILD_SUBREAPER): every descendant of the server whose parent ends (the child of a wrapper script that
// did not exec, a daemon that forked twice, a helper that called setsid) becomes the reaper's child, where the
// reaper finds it and ends it. It ends the tree when the server ends by itself, when the host closes the control
// pipe (a kill, or the host's end however it comes, SIGKILL included) or when its parent-death signal says that
// the launcher's fork thread has gone, and then it exits with the server's exit code.
//
// The reaper is its own small program (quorvel-reaper, beside the host's program), so that it does not keep a
// copy of the host's memory: a forked copy of the host would share the host's pages copy-on-write for the whole
// session, and every page the host then writes would be duplicated. Where the program is missing, the forked copy
// does the same work.
//
// The host is not made a subreaper itself: the window's toolkit and a JVM run programs of their own, whose
// orphans would become the host's children, which nobody there reaps and which are not ours to end.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace quorvel::core {

// The reaper program's name, and its arguments after argv[0], in this order: the host's pid, the descriptors of
// the control pipe, the report pipe and the server's three standard streams, the server's working directory
// (empty: stay), then the server's program and its argument vector (argv[0] first). Its environment is the
// server's.
inline constexpr const char* kReaperProgramName = "quorvel-reaper";
enum ReaperArgument : int {
  kHostArgument = 1,
  kControlArgument,
  kReportArgument,
  kInputArgument,
  kOutputArgument,
  kErrorArgument,
  kWorkingDirectoryArgument,
  kServerArgument,
};

// What the reaper and the server need, prepared before the fork: after it, only system calls are made.
struct ReaperSetup {
  const char* file;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // null: stay where the host is
  int input;                     // the server's ends of its three standard streams
  int output;
  int error;
  int report;   // write end of a pipe that closes on exec: the server's pid, or the errno of a failed step
  int control;  // read end of a pipe the host holds open while the server may run
  pid_t host;
};

// What the host reads from the report pipe until its end: the server's pid (error 0), or why a step failed.
struct ReaperReport {
  std::int32_t serverPid = 0;
  std::int32_t error = 0;
};

// The signals the reaper takes through a signal descriptor (blocked from its start): SIGCHLD, and the ones that
// ask it to end the tree (its parent-death signal among them).
sigset_t ReaperSignals();
// Makes this process the reaper of the host `host`: a process group of its own, a subreaper, a parent-death
// signal, the signals blocked. False (errno set) when a step fails; exits when the host has already gone.
bool BecomeReaper(pid_t host);
// In the child of the host's fork, where there is no reaper program: BecomeReaper, then RunReaper. Only
// async-signal-safe calls: the host had threads.
[[noreturn]] void EnterReaper(const ReaperSetup& setup);

// The reaper's work, in the reaper program or in the forked copy: starts the server and ends its tree with it.
[[noreturn]] void RunReaper(const ReaperSetup& setup);

}  // namespace quorvel::core
