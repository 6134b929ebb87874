#pragma once
// The shape shared by DeviceId and StreamToken: an immutable byte sequence shown as hexadecimal text.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {

template <typename Derived>
class OpaqueBytes {
 public:
  OpaqueBytes() = default;
  explicit OpaqueBytes(Bytes bytes) : bytes_(std::move(bytes)) {}

  // As many random bytes as the kind has on the wire (Derived::kLength).
  static Derived NewRandom() { return Derived(SecureRandomBytes(Derived::kLength)); }

  ByteView View() const { return bytes_; }
  const Bytes& Value() const { return bytes_; }
  std::string ToString() const { return ToHex(bytes_); }

  // The first four bytes as a little-endian signed 32-bit integer.
  std::int32_t HashCode() const {
    if (bytes_.size() < 4) throw InvalidOperationError("a value of fewer than four bytes cannot be hashed");
    std::uint32_t v = static_cast<std::uint32_t>(bytes_[0]) | static_cast<std::uint32_t>(bytes_[1]) << 8 |
                      static_cast<std::uint32_t>(bytes_[2]) << 16 | static_cast<std::uint32_t>(bytes_[3]) << 24;
    return static_cast<std::int32_t>(v);
  }

  friend bool operator==(const OpaqueBytes&, const OpaqueBytes&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OpaqueBytes& v) { return os << v.ToString(); }

 private:
  Bytes bytes_;
};

}  // namespace quorvel::protocol
