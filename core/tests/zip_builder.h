#pragma once
// Builds zip archives for the tests with libzip.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::core::testing {

struct ZipEntry {
  std::string name;  // a name ending in '/' is a directory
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

// Makes the archive at `path` lie about entry `name`: its local header and its central directory record both give
// `declared` as the uncompressed size (the data and its checksum stay as they are). For archives without zip64
// records, which WriteZip makes for entries below 4 GiB.
inline void DeclareEntrySize(const std::filesystem::path& path, const std::string& name, std::uint32_t declared) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto read16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  auto write32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  struct Record {
    std::string signature;
    std::size_t nameLengthAt, nameAt, sizeAt;
  };
  int patched = 0;
  for (const Record& record :
       {Record{std::string("PK\x03\x04", 4), 26, 30, 22}, Record{std::string("PK\x01\x02", 4), 28, 46, 24}}) {
    for (std::size_t at = bytes.find(record.signature); at != std::string::npos;
         at = bytes.find(record.signature, at + 1)) {
      if (at + record.nameAt > bytes.size()) break;
      if (bytes.compare(at + record.nameAt, read16(at + record.nameLengthAt), name) != 0 ||
          read16(at + record.nameLengthAt) != name.size()) {
        continue;
      }
      write32(at + record.sizeAt, declared);
      ++patched;
      break;
    }
  }
  if (patched != 2) throw std::runtime_error("no entry " + name + " to patch in " + path.string());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace quorvel::core::testing
