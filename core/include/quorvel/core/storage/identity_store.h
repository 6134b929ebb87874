#pragma once
// The device identity, created on first use and then kept in a file only the user can read.
#include <ostream>
#include <string>
#include <tuple>

#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/json_file_store.h"
#include "quorvel/protocol/device_identity.h"

namespace quorvel::core {

// The identity file: both values as hexadecimal text, empty in a new document.
struct IdentityFile {
  std::string deviceId;
  std::string secret;

  friend bool operator==(const IdentityFile&, const IdentityFile&) = default;
  // Shows whether a secret is stored, never the secret.
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const IdentityFile& v) { return os << v.ToString(); }
};

template <>
struct json::RecordFields<IdentityFile> {
  static constexpr std::tuple kFields{Field{"deviceId", &IdentityFile::deviceId},
                                      Field{"secret", &IdentityFile::secret}};
};

class IdentityStore {
 public:
  explicit IdentityStore(const AppPaths& paths);

  // The stored identity; a new one (saved at once) when the file is missing, broken, or lacks either value.
  // A stored value that is not hexadecimal raises FormatError naming the file (the file is kept).
  protocol::DeviceIdentity GetOrCreate();

 private:
  JsonFileStore<IdentityFile> store_;
};

}  // namespace quorvel::core
