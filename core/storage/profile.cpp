/*
 * Makes profiles with a random id and decides which ids are plain enough to name a file.
 */
#include "quorvel/core/storage/profile.h"

#include <algorithm>

#include "quorvel/core/storage/record_text.h"
#include "quorvel/protocol/bytes.h"

namespace quorvel::core {

Profile Profile::New() {
  Profile profile;
  // Each byte becomes two hex digits, hence half as many bytes.
  profile.id = protocol::ToHex(protocol::SecureRandomBytes(kIdLength / 2));
  profile.createdAt = Now();
  return profile;
}

bool Profile::IsPlainId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  // Explicit ranges, as isalnum depends on the locale. Without dots and slashes an id cannot lead
  // to another directory.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string Profile::PlainIdRule() {
  return "1 to " + std::to_string(kMaxIdLength) + " ASCII letters, digits, - and _";
}

std::string Profile::ToString() const { return RecordText("Profile", *this); }
std::string ProfileEntry::ToString() const { return RecordText("ProfileEntry", *this); }

}  // namespace quorvel::core
