#include "quorvel/core/storage/identity_store.h"

#include <sys/stat.h>

#include "quorvel/core/errors.h"

namespace quorvel::core {
namespace {

// Also tightens a file written before identities were kept private.
void RestrictToOwner(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

}  // namespace

std::string IdentityFile::ToString() const {
  return "IdentityFile { deviceId = \"" + deviceId + "\", secret = " + (secret.empty() ? "<empty>" : "<hidden>") + " }";
}

IdentityStore::IdentityStore(const AppPaths& paths) : store_(paths.IdentityPath(), FileAccess::kOwnerOnly) {}

protocol::DeviceIdentity IdentityStore::GetOrCreate() {
  // A file that is there but is not an identity document is an error naming the file, never a new identity:
  // that would cost the device its registration and its public port, with no word.
  std::optional<IdentityFile> read;
  try {
    read = store_.Read();
  } catch (const FormatError& e) {
    throw FormatError(std::string("identity file ") + e.what() + " (fix it, or remove it for a new identity)");
  }
  const IdentityFile stored = read.value_or(IdentityFile{});
  if (stored.deviceId.empty() || stored.secret.empty()) {
    auto identity = protocol::DeviceIdentity::Create();
    store_.Save(IdentityFile{identity.Id().ToString(), protocol::ToHex(identity.Secret())});
    return identity;
  }
  RestrictToOwner(store_.Path());
  // The messages name the file and the field, never the stored text.
  protocol::DeviceId id;
  try {
    id = protocol::DeviceId::Parse(stored.deviceId);
  } catch (const FormatError& e) {
    throw FormatError("identity file " + store_.Path().string() + ": deviceId: " + e.what());
  }
  try {
    return protocol::DeviceIdentity(std::move(id), protocol::FromHex(stored.secret));
  } catch (const FormatError& e) {
    throw FormatError("identity file " + store_.Path().string() + ": secret: " + e.what());
  }
}

}  // namespace quorvel::core
