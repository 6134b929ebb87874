#pragma once
// What RelayEndpoint::Parse says about a malformed text: the words every place that reads relays repeats.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quorvel/core/tunnel/relay_endpoint.h"

namespace quorvel::core::testing {

inline std::string ParseText(const std::string& text) {
  try {
    RelayEndpoint::Parse(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "'" << text << "' is not malformed";
  return {};
}

}  // namespace quorvel::core::testing
