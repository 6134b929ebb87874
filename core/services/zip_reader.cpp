#include "zip_reader.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "quorvel/core/errors.h"

namespace quorvel::core::detail {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kExecuteBits = 0111;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipReader::ZipReader(const fs::path& path) : path_(path) {
  // libzip takes an empty file for an archive without entries; an empty bundle is a broken one.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw fs::filesystem_error("cannot open archive", path, std::error_code(errno, std::generic_category()));
  }
  // Limited to regular files, because a size of zero says nothing about the content of a pipe or
  // device.
  if (S_ISREG(status.st_mode) && status.st_size == 0) FailDamaged("the file is empty");

  int error = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive_ == nullptr) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    // ZIP_ER_NOENT is libzip's own code and is mapped to ENOENT by hand; for other errors the
    // system error comes from libzip, with EIO below when there is none.
    const int systemError = error == ZIP_ER_NOENT ? ENOENT : zip_error_code_system(&details);
    const bool fileError = error == ZIP_ER_NOENT || error == ZIP_ER_OPEN || error == ZIP_ER_READ;
    // Copied before zip_error_fini, which releases the storage the message may lie in.
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    if (fileError) {
      throw fs::filesystem_error("cannot open archive", path,
                                 std::error_code(systemError != 0 ? systemError : EIO, std::generic_category()));
    }
    FailDamaged(text);
  }
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) {
    // The destructor does not run when a constructor throws, so the handle has to be released
    // here.
    zip_discard(archive_);
    archive_ = nullptr;
    FailDamaged("its entries cannot be counted");
  }
  entryCount_ = static_cast<std::uint64_t>(count);
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);  // read-only: nothing to write back
}

std::string ZipReader::EntryName(std::uint64_t index) const {
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) FailDamaged("entry " + std::to_string(index) + " has no readable name");
  return name;
}

bool ZipReader::IsExecutable(std::uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return false;
  // Unix archivers keep the file's mode in the upper half of the external attributes.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kExecuteBits) != 0;
}

// The mask keeps just the file type: a mode of 0120777 gives 0120000, a link. Entries without
// readable attributes count as no link.
bool ZipReader::IsSymbolicLink(std::uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK((attributes >> 16) & S_IFMT);
}

std::uint64_t ZipReader::EntrySize(std::uint64_t index) const {
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive_, index, 0, &status) != 0 || (status.valid & ZIP_STAT_SIZE) == 0) {
    FailDamaged("entry " + std::to_string(index) + " gives no size");
  }
  return status.size;
}

void ZipReader::ReadEntry(std::uint64_t index, std::span<char> buffer,
                          const std::function<void(std::span<const char>)>& sink) const {
  // libzip compares the size only once the entry has been inflated to its end, which could be without end.
  const std::uint64_t declared = EntrySize(index);
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) FailDamaged("entry " + EntryName(index) + ": " + zip_strerror(archive_));
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t count = zip_fread(file.get(), buffer.data(), buffer.size());
    if (count < 0) FailDamaged("entry " + EntryName(index) + ": " + zip_file_strerror(file.get()));
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    if (total > declared) {
      FailDamaged("entry " + EntryName(index) + " holds more than the " + std::to_string(declared) +
                  " bytes its directory gives");
    }
    sink(buffer.first(static_cast<std::size_t>(count)));
  }
}

void ZipReader::FailDamaged(const std::string& detail) const {
  throw InvalidDataError("the archive " + path_.string() + " is damaged: " + detail);
}

}  // namespace quorvel::core::detail
