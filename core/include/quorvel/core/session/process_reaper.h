#pragma once
// The reaper: a small process of ours between the host and the server. The host forks it (no exec), it forks and
// execs the server, and it makes sure that the server's whole process tree ends with the server.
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
// The host is not made a subreaper itself: the window's toolkit and a JVM run programs of their own, whose
// orphans would become the host's children, which nobody there reaps and which are not ours to end.
#include <sys/types.h>

#include <cstdint>

namespace quorvel::core {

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

// The reaper's whole life, in the child of the host's fork. Only async-signal-safe calls: the host had threads.
[[noreturn]] void RunReaper(const ReaperSetup& setup);

}  // namespace quorvel::core
