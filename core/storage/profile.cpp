/*
 * Creates new profiles with a random id and the current time, and formats profile records as text.
 */
#include "quorvel/core/storage/profile.h"

#include "quorvel/core/storage/record_text.h"
#include "quorvel/protocol/bytes.h"

namespace quorvel::core {

Profile Profile::New() {
  Profile profile;
  // One byte gives two hex digits, hence half of kIdLength in random bytes.
  profile.id = protocol::ToHex(protocol::SecureRandomBytes(kIdLength / 2));
  profile.createdAt = Now();
  return profile;
}

std::string Profile::ToString() const { return RecordText("Profile", *this); }
std::string ProfileEntry::ToString() const { return RecordText("ProfileEntry", *this); }

}  // namespace quorvel::core
