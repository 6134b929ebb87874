#pragma once
// Reading a zip archive entry by entry with libzip. Internal to the core's services.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

struct zip;

namespace quorvel::core::detail {

class ZipReader {
 public:
  // Opens `path` read-only and checks that its directory is consistent. A missing or unreadable file raises
  // filesystem_error; a file that is not a zip archive, or a damaged one, InvalidDataError.
  explicit ZipReader(const std::filesystem::path& path);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  std::uint64_t EntryCount() const { return entryCount_; }
  // The entry's full name as stored ("server/", "server/app.dll"), in UTF-8.
  std::string EntryName(std::uint64_t index) const;
  // True when the entry was archived on a Unix system with an execute permission bit set.
  bool IsExecutable(std::uint64_t index) const;
  // True when the entry was archived on a Unix system as a symbolic link (its data is the link's target).
  bool IsSymbolicLink(std::uint64_t index) const;
  // The uncompressed size the archive's directory gives for the entry.
  std::uint64_t EntrySize(std::uint64_t index) const;
  // Passes the entry's uncompressed bytes to `sink` in pieces, in order, never more than EntrySize: an entry that
  // inflates beyond it raises InvalidDataError before the piece that goes beyond reaches `sink`. So does any other
  // damage (a bad checksum, data that does not inflate).
  void ReadEntry(std::uint64_t index, std::span<char> buffer,
                 const std::function<void(std::span<const char>)>& sink) const;

 private:
  [[noreturn]] void FailDamaged(const std::string& detail) const;

  std::filesystem::path path_;
  zip* archive_ = nullptr;
  std::uint64_t entryCount_ = 0;
};

}  // namespace quorvel::core::detail
