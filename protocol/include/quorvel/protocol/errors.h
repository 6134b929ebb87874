#pragma once
// The error kinds shared by every module. Each kind is its own type so that callers catch exactly what they handle.
#include <stdexcept>
#include <string>

namespace quorvel::protocol {

// Malformed wire data: unknown kind, short payload, oversize text or frame.
class ProtocolException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed the stream before a whole frame arrived.
class EndOfStreamError : public std::runtime_error {
 public:
  EndOfStreamError() : std::runtime_error("the stream ended") {}
  using std::runtime_error::runtime_error;
};

// A time limit ran out before the operation completed.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("the operation timed out") {}
  using std::runtime_error::runtime_error;
};

// The caller's cancellation signal fired.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("the operation was cancelled") {}
  using std::runtime_error::runtime_error;
};

// Text that does not have the expected shape (hexadecimal, base64, ...).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation that is not allowed in the object's current state.
class InvalidOperationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The TLS peer could not be authenticated (for the relay: its key does not match the pin).
class TlsAuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::protocol
