// Unpacking the runtime bundle: RuntimePreparation against Debian's `unzip -q` of the same archive in the same
// run. The bundle is 200 MB in 2,000 files (text-like, so it compresses about as a real runtime does), made here
// in a temporary directory. The two are measured in alternation and each keeps its median.
//
// RuntimePreparation flushes every file and directory to disk before it writes the stamp; unzip flushes
// nothing. The figures printed before the last line show what that costs: unzip followed by one syncfs of the
// file system is the nearest durable equivalent.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "median.h"
#include "quorvel/core/services/runtime_preparation.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::core::RuntimeBundleAsset;
using quorvel::core::RuntimePreparation;

constexpr int kFiles = 2000;
constexpr std::size_t kMeanFileSize = 100 * 1024;  // 2,000 x 100 KiB = 200 MiB
constexpr int kFilesPerDirectory = 100;
constexpr int kRounds = 5;

// A fixed vocabulary of pseudo-random words: text that deflate shrinks to about a third.
class TextLikeData {
 public:
  TextLikeData() {
    for (int i = 0; i < 512; ++i) {
      std::string word;
      const int length = 3 + static_cast<int>(Next() % 7);
      for (int j = 0; j < length; ++j) word += static_cast<char>('a' + Next() % 26);
      words_.push_back(word + (Next() % 8 == 0 ? "\n" : " "));
    }
  }
  void Append(std::string& out, std::size_t size) {
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
      const std::string& word = words_[Next() % words_.size()];
      out.append(word, 0, std::min(word.size(), end - out.size()));
      if (Next() % 16 == 0) out += std::to_string(Next() % 100000).substr(0, end - out.size());
    }
  }

 private:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> words_;
};

void WriteBundle(const fs::path& path) {
  TextLikeData data;
  std::string all;
  all.reserve(kFiles * kMeanFileSize + 4096);
  struct Entry {
    std::string name;
    std::size_t offset, size;
    bool executable;
  };
  std::vector<Entry> entries;
  const std::string manifest = R"({"appFile": "bin/server", "executable": "bin/server"})";
  entries.push_back({"runtime-manifest.json", all.size(), manifest.size(), false});
  all += manifest;
  for (int i = 1; i < kFiles; ++i) {
    // Sizes from half to one and a half times the mean, pairwise balanced so the total stays 200 MiB.
    const std::size_t spread = static_cast<std::size_t>((i * 7919) % 1000) * kMeanFileSize / 1000;
    const std::size_t size = i % 2 == 0 ? kMeanFileSize / 2 + spread : kMeanFileSize * 3 / 2 - spread;
    char name[64];
    std::snprintf(name, sizeof name, "lib/part%02d/file%04d.bin", i / kFilesPerDirectory, i);
    entries.push_back({name, all.size(), size, i % 10 == 0});
    data.Append(all, size);
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create the bundle");
  for (const Entry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, all.data() + entry.offset, entry.size, 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("cannot add an entry");
    const unsigned mode = entry.executable ? 0100755 : 0100644;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(archive) != 0)
    throw std::runtime_error(std::string("cannot write the bundle: ") + zip_strerror(archive));
}

// Writes back whatever the previous run left dirty, so that no run pays for the one before it.
void SyncFileSystem(const fs::path& anywhere) {
  const int fd = ::open(anywhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) throw std::runtime_error("syncfs failed");
  ::close(fd);
}

void RunUnzip(const fs::path& archive, const fs::path& destination) {
  const std::string archiveText = archive.string(), destinationText = destination.string();
  const char* argv[] = {"unzip", "-q", "-o", archiveText.c_str(), "-d", destinationText.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    throw std::runtime_error("cannot start unzip");
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unzip failed");
  }
}

using quorvel::bench::Median;

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: %s\nUnpacks a generated 200 MB runtime bundle with RuntimePreparation and with unzip -q;\n"
        "the last line is bundle_vs_unzip: installer time / unzip time.\n",
        argv[0]);
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bundle-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  int exitCode = 0;
  try {
    const fs::path bundle = root / "runtime-bundle.zip";
    WriteBundle(bundle);
    std::printf("bundle: %d files, %.1f MB compressed\n", kFiles, static_cast<double>(fs::file_size(bundle)) / 1e6);

    std::vector<double> installer, unzip, unzipDurable;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path files = root / ("installer-" + std::to_string(round));
      const fs::path unzipped = root / ("unzip-" + std::to_string(round));
      const RuntimePreparation preparation(files, root / "cache", RuntimeBundleAsset::FromFile(bundle), "1.0", round);
      int reported = 0;
      SyncFileSystem(root);
      installer.push_back(Seconds([&] { preparation.PrepareRuntime([&](double) { ++reported; }); }));
      if (reported != kFiles) throw std::runtime_error("the installer skipped entries");
      SyncFileSystem(root);
      unzip.push_back(Seconds([&] { RunUnzip(bundle, unzipped); }));
      unzipDurable.push_back(unzip.back() + Seconds([&] { SyncFileSystem(root); }));
      fs::remove_all(files);
      fs::remove_all(unzipped);
    }
    const double installerMedian = Median(installer), unzipMedian = Median(unzip);
    std::printf("installer (every file flushed, then the stamp): %.3f s (median of %d)\n", installerMedian, kRounds);
    std::printf("unzip -q: %.3f s (median of %d)\n", unzipMedian, kRounds);
    std::printf("unzip -q then syncfs: %.3f s (median of %d)\n", Median(unzipDurable), kRounds);
    std::printf("bundle_vs_unzip: %.3f\n", installerMedian / unzipMedian);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bundle_bench: %s\n", error.what());
    exitCode = 1;
  }
  fs::remove_all(root);
  return exitCode;
}
