#include "quorvel/core/session/system_process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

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

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void Check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

std::unique_ptr<ServerProcess> SystemProcessLauncher::Start(const ProcessStartSpec& spec) {
  return StartProcess(spec);
}

std::unique_ptr<SystemServerProcess> SystemProcessLauncher::StartProcess(const ProcessStartSpec& spec) {
  RequireNoNul(spec.fileName, "the program path");
  RequireNoNul(spec.workingDirectory, "the working directory");
  std::vector<std::string> argumentTexts{spec.fileName};
  for (const auto& argument : spec.arguments) {
    RequireNoNul(argument, "an argument");
    argumentTexts.push_back(argument);
  }
  auto environmentTexts = ChildEnvironment(spec.environment);
  auto argv = PointersTo(argumentTexts);
  auto envp = PointersTo(environmentTexts);

  Pipe input = MakePipe();
  Pipe output = MakePipe();
  Pipe error = MakePipe();

  SpawnSettings settings;
  settings.Check(posix_spawn_file_actions_adddup2(&settings.actions_, input.read.Get(), STDIN_FILENO), "dup2");
  settings.Check(posix_spawn_file_actions_adddup2(&settings.actions_, output.write.Get(), STDOUT_FILENO), "dup2");
  settings.Check(posix_spawn_file_actions_adddup2(&settings.actions_, error.write.Get(), STDERR_FILENO), "dup2");
  if (!spec.workingDirectory.empty()) {
    settings.Check(posix_spawn_file_actions_addchdir_np(&settings.actions_, spec.workingDirectory.c_str()), "chdir");
  }
  // Its own process group (so Kill reaches its descendants), no blocked signals, and the default action for the
  // signals a host commonly ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  settings.Check(posix_spawnattr_setpgroup(&settings.attributes_, 0), "setpgroup");
  settings.Check(posix_spawnattr_setsigmask(&settings.attributes_, &none), "setsigmask");
  settings.Check(posix_spawnattr_setsigdefault(&settings.attributes_, &defaults), "setsigdefault");
  settings.Check(posix_spawnattr_setflags(&settings.attributes_,
                                          POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                 "setflags");

  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, spec.fileName.c_str(), &settings.actions_, &settings.attributes_,
                                    argv.data(), envp.data());
  if (failure != 0) {
    throw std::system_error(failure, std::generic_category(), "cannot start " + spec.fileName);
  }
  // The child's ends are closed here. Ours do not block: a command line that does not fit the pipe must not
  // block the caller, and the readers poll only when a pipe is empty.
  for (int fd : {input.write.Get(), output.read.Get(), error.read.Get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return std::make_unique<SystemServerProcess>(pid, input.write.Release(), output.read.Release(),
                                               error.read.Release());
}

}  // namespace quorvel::core
