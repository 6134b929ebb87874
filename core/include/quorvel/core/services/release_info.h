#pragma once
// A published release as the update server's manifest describes it.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/core/services/version.h"
#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

class Localizer;

struct ReleaseInfo {
  std::string version;                                    // dotted numbers
  std::map<std::string, std::vector<std::string>> notes;  // language code -> lines of release notes
  std::string url;                                        // absolute address of the release file
  std::int64_t size = 0;                                  // bytes of the release file
  std::string checksum;                                   // hexadecimal SHA-256 of the file; empty: not checked

  // The version field as a Version; 0.0 when it does not parse.
  Version ParsedVersion() const;
  // The notes in the localizer's current language, else in its default language, else none.
  std::vector<std::string> LocalizedNotes(const Localizer& localizer) const;
  std::vector<std::string> LocalizedNotes() const;  // with Localizer::Shared()

  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
  // The fields, then ParsedVersion and LocalizedNotes.
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const ReleaseInfo& v) { return os << v.ToString(); }
};

template <>
struct json::RecordFields<ReleaseInfo> {
  static constexpr std::tuple kFields{Field{"version", &ReleaseInfo::version}, Field{"notes", &ReleaseInfo::notes},
                                      Field{"url", &ReleaseInfo::url}, Field{"size", &ReleaseInfo::size},
                                      Field{"checksum", &ReleaseInfo::checksum}};
};

}  // namespace quorvel::core
