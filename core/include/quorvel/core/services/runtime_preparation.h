#pragma once
// Unpacks the runtime bundle (the hosted server and the runtime it needs, one zip archive) into the runtime
// directory once per application version (and, for a bundle on disk, once per bundle file). A stamp file naming
// them is written after a complete unpacking whose manifest loads, so a stamp that matches proves the directory
// complete and usable, and the next start reuses it untouched.
//
// Each host feeds its own archive and version: the Android host an asset of its package and the package's
// version, the desktop host the runtime-bundle.zip installed beside it and the program's version. The caller
// loads the result with RuntimeLayout::Load, which reads the bundle's manifest in the runtime directory.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

namespace detail {
class ZipReader;
}

// Where the archive comes from.
class RuntimeBundleAsset {
 public:
  using StreamOpener = std::function<std::unique_ptr<std::istream>()>;

  // An archive file on disk, read where it lies.
  static RuntimeBundleAsset FromFile(std::filesystem::path path);
  // An archive the host can only read front to back (an asset inside an application package). A zip is read
  // out of order, so it is copied to the temporary archive first. `open` raises when the asset is missing.
  static RuntimeBundleAsset FromStream(StreamOpener open);

  bool IsFile() const { return !opener_; }
  const std::filesystem::path& FilePath() const { return path_; }
  std::unique_ptr<std::istream> Open() const { return opener_(); }
  // What tells this bundle from another of the same version: a file's size and modification time; empty for a
  // streamed asset, whose package version changes with it. A missing file raises filesystem_error.
  std::string Identity() const;

 private:
  std::filesystem::path path_;
  StreamOpener opener_;
};

// What an unpacking left out.
struct PreparationReport {
  // Entries that were not unpacked, each as "name (why)": outside the runtime directory, a link, the stamp.
  std::vector<std::string> skipped;
};

class RuntimePreparation {
 public:
  // Receives done / total after each entry (unpacked or skipped), on the thread that unpacks.
  using Progress = std::function<void(double fraction)>;
  // The bytes this user may still write on the file system that holds `directory`.
  using FreeSpaceQuery = std::function<std::uint64_t(const std::filesystem::path& directory)>;

  static constexpr std::string_view kRuntimeDirectoryName = "runtime";
  static constexpr std::string_view kStampFileName = ".bundle-stamp";
  static constexpr char kStampSeparator = '+';
  static constexpr std::string_view kBundleIdentityPrefix = " bundle ";
  static constexpr std::string_view kArchiveAssetName = "runtime-bundle.zip";

  // The runtime directory is `filesDirectory`/runtime (on Android the no-backup files directory); a streamed
  // asset is copied to `cacheDirectory`/runtime-bundle.zip.
  RuntimePreparation(std::filesystem::path filesDirectory, std::filesystem::path cacheDirectory,
                     RuntimeBundleAsset asset, std::string versionName, std::int64_t versionCode);

  // The desktop hosts' form: a bundle file unpacked below the data directory `root` (runtime/, cache/), as the
  // one build of `versionName` that a desktop version has. A bundle that is not a regular file raises
  // std::invalid_argument naming it, before anything on disk changes.
  static constexpr std::int64_t kDesktopVersionCode = 1;
  static RuntimePreparation ForBundleFile(const std::filesystem::path& root, const std::filesystem::path& bundle,
                                          std::string versionName);

  std::filesystem::path RuntimeDirectory() const { return filesDirectory_ / kRuntimeDirectoryName; }
  std::filesystem::path StampFile() const { return RuntimeDirectory() / kStampFileName; }
  std::filesystem::path TemporaryArchive() const { return cacheDirectory_ / kArchiveAssetName; }
  // The version name, the separator and the version code in decimal: "1.4.2+17"; for a bundle file, then a
  // space and the bundle's identity: "1.4.2+17 bundle 2245120-1765702800123456789".
  std::string Stamp() const;

  // Makes the runtime directory hold the unpacked bundle and returns its path. When the stamp file holds exactly
  // Stamp(), nothing is touched and progress is not called. Otherwise the archive is opened first (a missing or
  // damaged bundle raises before anything on disk changes), the room it needs is checked (below), the directory is
  // deleted and rebuilt entry by entry, every file and directory is flushed to disk, the manifest is loaded, and
  // only then is the stamp written (atomically). Entries that would land outside the runtime directory, symbolic
  // links and an entry named like the stamp are skipped; they count for the progress and are listed in `report`.
  //
  // The room: the sizes the bundle's own directory gives, each rounded up to whole blocks, must fit into the free
  // space of the files directory together with what the old runtime takes there (it goes); else filesystem_error
  // (no space on device) naming both, before anything on disk changes. An entry that inflates beyond its given
  // size is refused (InvalidDataError) before more than that is written, so the sizes bound what is unpacked.
  //
  // `cancel` is honoured between entries and inside an entry's copy, every buffer (OperationCancelled). Any
  // failure removes what was unpacked, so nothing half-made is left or trusted. Errors: filesystem_error (a missing
  // asset, a file that cannot be written, a full disk), InvalidDataError (a damaged archive, a manifest that is
  // unusable), json errors of the manifest.
  // Blocking; calls from other processes on the same runtime directory wait for each other.
  std::filesystem::path PrepareRuntime(const Progress& progress, std::stop_token cancel = {},
                                       PreparationReport* report = nullptr) const;
  // PrepareRuntime on a worker thread, completing on the awaiting coroutine's executor.
  asio::awaitable<std::filesystem::path> PrepareRuntimeAsync(Progress progress) const;

  // statvfs: the blocks available to an unprivileged user, in bytes.
  static std::uint64_t FreeSpaceOf(const std::filesystem::path& directory);
  // Another way to learn the free space (a test's small disk); FreeSpaceOf unless set.
  void SetFreeSpaceQuery(FreeSpaceQuery query) { freeSpace_ = std::move(query); }

 private:
  bool StampMatches(const std::string& stamp) const;
  void CheckRoomFor(const detail::ZipReader& archive) const;
  void Unpack(const detail::ZipReader& archive, const Progress& progress, const std::stop_token& cancel,
              PreparationReport* report) const;

  std::filesystem::path filesDirectory_;
  std::filesystem::path cacheDirectory_;
  RuntimeBundleAsset asset_;
  std::string versionStamp_;
  FreeSpaceQuery freeSpace_ = &FreeSpaceOf;
};

}  // namespace quorvel::core
