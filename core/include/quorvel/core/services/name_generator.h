#pragma once
// Proposes a random two-word name for a new profile, in the localizer's current language.
#include <string>

#include "quorvel/core/services/localizer.h"

namespace quorvel::core {

class NameGenerator {
 public:
  static constexpr char kSeparator = ' ';

  // A first word and a second word of the current language (of the default one when the current language has
  // no words), each picked uniformly at random.
  static std::string Generate(const Localizer& localizer = Localizer::Shared());
};

}  // namespace quorvel::core
