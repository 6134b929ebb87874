/*
 * Derives values from a release's stored fields: the parsed version, the notes in a suitable
 * language and a text form.
 */
#include "quorvel/core/services/release_info.h"

#include "quorvel/core/services/localizer.h"
#include "quorvel/core/storage/record_text.h"

namespace quorvel::core {

// Text that does not parse yields a default-constructed Version instead of an error.
Version ReleaseInfo::ParsedVersion() const { return Version::Parse(version).value_or(Version()); }

std::vector<std::string> ReleaseInfo::LocalizedNotes(const Localizer& localizer) const {
  // The first language with an entry wins, even if its list is empty; lists are not merged.
  for (const std::string_view language : {localizer.CurrentLanguage(), localizer.DefaultLanguage()}) {
    if (auto entry = notes.find(std::string(language)); entry != notes.end()) return entry->second;
  }
  return {};
}

std::vector<std::string> ReleaseInfo::LocalizedNotes() const { return LocalizedNotes(Localizer::Shared()); }

std::string ReleaseInfo::ToString() const {
  std::string text = RecordText("ReleaseInfo", *this);
  text.resize(text.size() - 2);  // " }": the computed members follow the fields
  text += ", ParsedVersion = " + ParsedVersion().ToString();
  // Takes the notes through the shared localizer, so the text depends on its current language.
  text += ", LocalizedNotes = " + json::ToJson<json::JsonFileOptions>(LocalizedNotes()).dump() + " }";
  return text;
}

}  // namespace quorvel::core
