/*
 * Builds a random name from two words in the localizer's language, joined by a separator.
 */
#include "quorvel/core/services/name_generator.h"

#include <mutex>
#include <random>

namespace quorvel::core {
namespace {

// One generator for the process, shared by every thread.
std::size_t RandomIndex(std::size_t count) {
  static std::mutex gate;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(gate);
  // Both bounds are inclusive, so `count` must be at least 1: for 0, count - 1 would wrap to the
  // largest size_t.
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace

std::string NameGenerator::Generate(const Localizer& localizer) {
  const auto& names = StringTables::Names();
  auto words = names.find(localizer.CurrentLanguage());
  if (words == names.end()) words = names.find(localizer.DefaultLanguage());
  // The result is dereferenced unchecked below, so Names() must have an entry for this language.
  if (words == names.end()) words = names.find(StringTables::kDefaultLanguage);
  const NameWords& pair = words->second;
  std::string name(pair.first[RandomIndex(pair.first.size())]);
  name += kSeparator;
  name += pair.second[RandomIndex(pair.second.size())];
  return name;
}

}  // namespace quorvel::core
