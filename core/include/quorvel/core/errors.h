#pragma once
// The error kinds of the core. Kinds shared with the protocol library are the same types, so a caller catches
// quorvel::core::FormatError whichever layer raised it.
#include <stdexcept>

#include "quorvel/protocol/errors.h"

namespace quorvel::core {

using protocol::FormatError;
using protocol::InvalidOperationError;

// Data that is well-formed but unusable: an empty manifest, a stored record that cannot be used as it is.
class InvalidDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A downloaded or unpacked file whose SHA-256 digest differs from the expected one.
class ChecksumMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::core
