#include "quorvel/core/services/runtime_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_descriptor.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/protocol/errors.h"
#include "zip_reader.h"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

// Large enough that a 100 KB entry is one read and one write.
constexpr std::size_t kExtractBufferSize = 256 * 1024;
constexpr std::size_t kCopyBufferSize = 81920;
constexpr mode_t kExecutableFileMode = 0777;  // both less the umask
constexpr mode_t kPlainFileMode = 0666;
constexpr const char* kRuntimeLockName = "runtime.lock";
// The unit a file system hands out: a file takes whole blocks, a directory one at least.
constexpr std::uint64_t kBlockSize = 4096;

void ThrowIfCancelled(const std::stop_token& cancel) {
  if (cancel.stop_requested()) throw protocol::OperationCancelled();
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The room the archive's entries take unpacked, by the sizes its own directory gives.
std::uint64_t RoomNeeded(const detail::ZipReader& archive) {
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < archive.EntryCount(); ++index) {
    const std::uint64_t size = archive.EntryName(index).ends_with('/') ? 0 : archive.EntrySize(index);
    const std::uint64_t blocks = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
    total = SaturatingAdd(total, std::max<std::uint64_t>(blocks, 1) * kBlockSize);
  }
  return total;
}

// What the files and directories below `directory` take on disk; nothing when it is missing.
std::uint64_t DiskUsage(const fs::path& directory) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0) {
      total = SaturatingAdd(total, static_cast<std::uint64_t>(info.st_blocks) * 512);  // st_blocks counts 512 bytes
    }
  }
  return total;
}

std::string SizeText(std::uint64_t bytes) {
  return fmt::format("{} bytes ({:.1f} MiB)", bytes, static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void Sync(const fs::path& path, int flags) {
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC));
  if (file.Get() < 0) FailWith("cannot open for flushing", path, errno);
  if (::fsync(file.Get()) != 0) FailWith("cannot flush to disk", path, errno);
}

// Copies the streamed asset to `target`, replacing what is there.
void CopyAsset(const RuntimeBundleAsset& asset, const fs::path& target, const std::stop_token& cancel) {
  const std::unique_ptr<std::istream> input = asset.Open();
  fs::create_directories(target.parent_path());
  // Made anew, not opened through whatever stands there (a link would have the copy land elsewhere).
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) FailWith("cannot replace file", target, errno);
  // Declared after the asset, so it is closed first.
  FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPlainFileMode));
  if (file.Get() < 0) FailWith("cannot create file", target, errno);
  std::vector<char> buffer(kCopyBufferSize);
  while (input->read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || input->gcount() > 0) {
    ThrowIfCancelled(cancel);
    WriteAll(file.Get(), std::span<const char>(buffer.data(), static_cast<std::size_t>(input->gcount())), target);
  }
  if (input->bad()) throw std::runtime_error("cannot read the runtime bundle asset");
  if (const int error = file.Close()) FailWith("cannot write file", target, error);
}

// True when `target` (normalised) is `root` itself or lies below it. A plain prefix test would let
// "runtime-evil/x" pass for "runtime".
bool LiesInside(const fs::path& target, const fs::path& root) {
  std::string_view t = target.native();
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  const std::string_view r = root.native();
  return t == r || (t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/');
}

// Unpacks the archive's entries below `root` and remembers the files and directories it made, so that
// SyncAll can make sure all of them are on disk before the stamp is written.
class BundleExtractor {
 public:
  BundleExtractor(const detail::ZipReader& archive, fs::path root, const std::stop_token& cancel)
      : archive_(archive),
        root_(std::move(root)),
        stampFile_(root_ / RuntimePreparation::kStampFileName),
        cancel_(cancel) {
    directories_.push_back(root_);
  }

  // Skipped entries count for the progress too, so that it reaches the end; they are listed in `report`.
  void ExtractAll(const RuntimePreparation::Progress& progress, PreparationReport* report) {
    const std::uint64_t total = archive_.EntryCount();
    for (std::uint64_t index = 0; index < total; ++index) {
      ThrowIfCancelled(cancel_);
      if (const auto why = ExtractEntry(index); why && report) {
        report->skipped.push_back(archive_.EntryName(index) + " (" + *why + ")");
      }
      if (progress) progress(static_cast<double>(index + 1) / static_cast<double>(total));
    }
  }

  // Waits until every extracted file and every directory made is on disk. One syncfs of the file system does
  // that with one journal commit and one cache flush; an fsync per file costs a cache flush each (about 4 ms
  // on a virtual disk, 8 of the 11 seconds of a 2,000-file bundle). Where the call is missing, fsync per file.
  void SyncAll() const {
#ifdef SYS_syncfs
    FileDescriptor rootDirectory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootDirectory.Get() < 0) FailWith("cannot open for flushing", root_, errno);
    if (::syscall(SYS_syncfs, rootDirectory.Get()) == 0) return;
    if (errno != ENOSYS) FailWith("cannot flush to disk", root_, errno);
#endif
    for (const fs::path& file : files_) Sync(file, O_RDONLY);
    for (const fs::path& directory : directories_) Sync(directory, O_RDONLY | O_DIRECTORY);
  }

 private:
  // Why the entry is skipped; nothing when it was unpacked.
  std::optional<std::string> ExtractEntry(std::uint64_t index) {
    const std::string name = archive_.EntryName(index);
    const fs::path target = (root_ / name).lexically_normal();
    if (!LiesInside(target, root_)) return "outside the runtime directory";
    // The stamp is written by nobody but PrepareRuntime, after everything else: an entry of that name would put
    // a valid stamp over a directory that is not complete yet, or a directory in the stamp's way.
    if (target == stampFile_ || (name.ends_with('/') && target.parent_path() == stampFile_)) {
      return "the name of the stamp file";
    }
    // A link could point anywhere, and what it points at would then be run or loaded as part of the runtime.
    if (archive_.IsSymbolicLink(index)) return "a symbolic link";
    if (name.ends_with('/')) {
      MakeDirectories(target);
      return std::nullopt;
    }
    MakeDirectories(target.parent_path());
    ExtractFile(index, target);
    return std::nullopt;
  }

  void MakeDirectories(fs::path directory) {
    while (!directory.empty() && directory.filename().empty()) directory = directory.parent_path();  // "a/b/"
    if (fs::is_directory(directory)) return;
    MakeDirectories(directory.parent_path());
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) FailWith("cannot create directory", directory, errno);
    if (!fs::is_directory(directory)) FailWith("cannot create directory", directory, ENOTDIR);
    directories_.push_back(directory);
  }

  void ExtractFile(std::uint64_t index, const fs::path& target) {
    // A second entry of the same name replaces the first; a new file also takes this entry's mode.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) FailWith("cannot replace file", target, errno);
    const mode_t mode = archive_.IsExecutable(index) ? kExecutableFileMode : kPlainFileMode;
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.Get() < 0) FailWith("cannot create file", target, errno);
    // One large entry takes seconds: a stop asked for meanwhile is not kept waiting for its end.
    archive_.ReadEntry(index, buffer_, [&](std::span<const char> piece) {
      ThrowIfCancelled(cancel_);
      WriteAll(file.Get(), piece, target);
    });
#ifdef SYNC_FILE_RANGE_WRITE
    // Starts writing the data back now, without waiting for it; SyncAll waits.
    ::sync_file_range(file.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (const int error = file.Close()) FailWith("cannot write file", target, error);
    files_.push_back(target);
  }

  const detail::ZipReader& archive_;
  const fs::path root_;
  const fs::path stampFile_;
  const std::stop_token& cancel_;
  std::vector<fs::path> directories_;
  std::vector<fs::path> files_;
  std::vector<char> buffer_ = std::vector<char>(kExtractBufferSize);
};

}  // namespace

RuntimeBundleAsset RuntimeBundleAsset::FromFile(fs::path path) {
  RuntimeBundleAsset asset;
  asset.path_ = std::move(path);
  return asset;
}

RuntimeBundleAsset RuntimeBundleAsset::FromStream(StreamOpener open) {
  if (!open) throw std::invalid_argument("a streamed runtime bundle needs a way to open it");
  RuntimeBundleAsset asset;
  asset.opener_ = std::move(open);
  return asset;
}

std::string RuntimeBundleAsset::Identity() const {
  if (!IsFile()) return {};
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) FailWith("cannot read the runtime bundle", path_, errno);
  const auto modified = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
  return std::to_string(info.st_size) + "-" + std::to_string(modified);
}

RuntimePreparation::RuntimePreparation(fs::path filesDirectory, fs::path cacheDirectory, RuntimeBundleAsset asset,
                                       std::string versionName, std::int64_t versionCode)
    : filesDirectory_(fs::absolute(filesDirectory)),
      cacheDirectory_(fs::absolute(cacheDirectory)),
      asset_(std::move(asset)),
      versionStamp_(versionName + kStampSeparator + std::to_string(versionCode)) {}

RuntimePreparation RuntimePreparation::ForBundleFile(const fs::path& root, const fs::path& bundle,
                                                     std::string versionName) {
  std::error_code error;
  if (!fs::is_regular_file(bundle, error)) throw std::invalid_argument("no runtime bundle at " + bundle.string());
  return RuntimePreparation(root, root / "cache", RuntimeBundleAsset::FromFile(bundle), std::move(versionName),
                            kDesktopVersionCode);
}

std::string RuntimePreparation::Stamp() const {
  const std::string identity = asset_.Identity();
  return identity.empty() ? versionStamp_ : versionStamp_ + std::string(kBundleIdentityPrefix) + identity;
}

bool RuntimePreparation::StampMatches(const std::string& stamp) const {
  // Only a regular file counts as a stamp; anything else at its path is cleared away with the directory.
  std::error_code error;
  if (!fs::is_regular_file(StampFile(), error)) return false;
  const std::optional<std::string> text = ReadWholeFile(StampFile());
  return text && *text == stamp;  // exactly: no trimming
}

fs::path RuntimePreparation::PrepareRuntime(const Progress& progress, std::stop_token cancel,
                                            PreparationReport* report) const {
  const fs::path runtimeDirectory = RuntimeDirectory();
  const std::string stamp = Stamp();  // a missing bundle file raises here, before anything else
  // Another program preparing the same directory finishes first; its stamp then usually matches.
  CreatePrivateDirectories(filesDirectory_);
  const FileLock unpacking = FileLock::Acquire(filesDirectory_ / kRuntimeLockName);
  if (StampMatches(stamp)) return runtimeDirectory;

  // A missing or damaged bundle must not cost the runtime on disk: it is copied and opened first.
  fs::path archivePath = asset_.FilePath();
  if (!asset_.IsFile()) {
    archivePath = TemporaryArchive();
    CopyAsset(asset_, archivePath, cancel);
  }
  // Opened before the old runtime is deleted, for the same reason.
  const detail::ZipReader archive(archivePath);
  CheckRoomFor(archive);
  try {
    Unpack(archive, progress, cancel, report);
    // A bundle whose manifest does not load is not a runtime: no stamp, so it is never reused as one.
    RuntimeLayout::Load(runtimeDirectory);
    ThrowIfCancelled(cancel);
    // Last, and only over files that are on disk: the stamp is the proof that the directory is complete.
    WriteFileAtomically(StampFile(), stamp);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(runtimeDirectory, ignored);
    if (!asset_.IsFile()) fs::remove(archivePath, ignored);
    throw;
  }
  if (!asset_.IsFile()) fs::remove(archivePath);
  return runtimeDirectory;
}

std::uint64_t RuntimePreparation::FreeSpaceOf(const fs::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) FailWith("cannot learn the free space", directory, errno);
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

void RuntimePreparation::CheckRoomFor(const detail::ZipReader& archive) const {
  const std::uint64_t needed = RoomNeeded(archive);
  // The old runtime is deleted before the new one is unpacked: its room counts as free.
  const std::uint64_t room = SaturatingAdd(freeSpace_(filesDirectory_), DiskUsage(RuntimeDirectory()));
  if (needed <= room) return;
  const std::string what =
      "the runtime bundle needs " + SizeText(needed) + " unpacked, but only " + SizeText(room) + " are free";
  FailWith(what.c_str(), filesDirectory_, ENOSPC);
}

void RuntimePreparation::Unpack(const detail::ZipReader& archive, const Progress& progress,
                                const std::stop_token& cancel, PreparationReport* report) const {
  const fs::path runtimeDirectory = RuntimeDirectory();
  fs::remove_all(runtimeDirectory);
  fs::create_directories(runtimeDirectory);
  BundleExtractor extractor(archive, fs::canonical(runtimeDirectory), cancel);
  extractor.ExtractAll(progress, report);
  ThrowIfCancelled(cancel);
  extractor.SyncAll();
  Sync(runtimeDirectory.parent_path(), O_RDONLY | O_DIRECTORY);
}

asio::awaitable<fs::path> RuntimePreparation::PrepareRuntimeAsync(Progress progress) const {
  // Not a coroutine itself: this object is copied now, so the caller may let it go before the work starts.
  auto prepare = [preparation = *this, progress = std::move(progress)] { return preparation.PrepareRuntime(progress); };
  return RunBlockingAsync(std::move(prepare));
}

}  // namespace quorvel::core
