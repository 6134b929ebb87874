#include "quorvel/core/storage/hosting_lock.h"

#include "quorvel/core/errors.h"

namespace quorvel::core {
namespace {

std::filesystem::path HostingLockPath(const AppPaths& paths) { return paths.Root() / kHostingLockName; }

// The holder as its file says; a holder that wrote nothing yet, or a version that did not write the profile,
// leaves those parts unknown.
HostingHolder ReadHolder(const std::filesystem::path& path) {
  HostingHolder holder;
  if (const auto written = FileLock::HolderOf(path)) {
    holder.pid = written->pid;
    if (!written->note.empty()) holder.profileId = written->note;
  }
  return holder;
}

}  // namespace

std::string HostingHolder::ProcessText() const {
  return pid ? "process " + std::to_string(*pid) : std::string("another program");
}

FileLock TakeHostingLock(const AppPaths& paths, std::string_view profileId) {
  const auto path = HostingLockPath(paths);
  if (auto lock = FileLock::TryAcquire(path, profileId)) return std::move(*lock);
  FailAlreadyHosted(paths, ReadHolder(path));
}

std::optional<HostingHolder> FindHostingHolder(const AppPaths& paths) {
  const auto path = HostingLockPath(paths);
  if (!FileLock::IsHeld(path)) return std::nullopt;
  return ReadHolder(path);
}

void FailAlreadyHosted(const AppPaths& paths, const HostingHolder& holder) {
  throw InvalidOperationError("the data directory " + paths.Root().string() + " is already hosted by " +
                              holder.ProcessText());
}

}  // namespace quorvel::core
