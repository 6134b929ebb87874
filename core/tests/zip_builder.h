#pragma once
// Builds zip archives for the tests with libzip.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::core::testing {

struct ZipEntry {
  std::string name;      // a name ending in '/' is a directory
  std::string content;
  unsigned mode = 0644;  // kept as Unix permissions in the external attributes
  bool stored = false;   // uncompressed, so that a test can find and damage the bytes
  bool link = false;     // a symbolic link whose target is `content`
};

inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip writes no file for an archive without entries; this is its end-of-directory record alone.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the buffer until zip_close, and these entries outlive that call.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot add " + entry.name);
    }
    if (entry.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    const unsigned type = entry.link ? 0120000 : entry.name.back() == '/' ? 0040000 : 0100000;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                      (type | entry.mode) << 16);
  }
  if (zip_close(archive) != 0) {
    const std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string() + ": " + message);
  }
}

}  // namespace quorvel::core::testing
