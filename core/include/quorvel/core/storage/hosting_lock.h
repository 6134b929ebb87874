#pragma once
// The hosting lock: one hosting session per data directory, whichever program runs it (the window or
// quorvel-host), since two would share the server's data file and the device's identity at the relay. Its file
// names the holding process and the profile it hosts, so that whoever finds it taken can say who has it. The
// profile store takes it and looks at it under its own lock (ProfileStore::LockForHosting, Delete): a profile is
// never deleted while it is hosted.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/file_lock.h"

namespace quorvel::core {

inline constexpr std::string_view kHostingLockName = "hosting.lock";

// Who hosts a data directory: the process when it wrote its id, the profile when it said which.
struct HostingHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> profileId;
  friend bool operator==(const HostingHolder&, const HostingHolder&) = default;
  // "process 4711", or "another program" when the holder did not write its id.
  std::string ProcessText() const;
};

// The lock for hosting `profileId`; InvalidOperationError ("the data directory ... is already hosted by process
// N") while another session holds it.
FileLock TakeHostingLock(const AppPaths& paths, std::string_view profileId);

// Who hosts the data directory of `paths` now; nothing when nobody does. Takes nothing.
std::optional<HostingHolder> FindHostingHolder(const AppPaths& paths);

// The error TakeHostingLock raises while `holder` hosts.
[[noreturn]] void FailAlreadyHosted(const AppPaths& paths, const HostingHolder& holder);

}  // namespace quorvel::core
