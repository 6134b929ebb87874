#pragma once
#include <ostream>
#include <string>
#include <utility>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/device_id.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::protocol {

// What the device shows the relay: a public id and a secret. The secret never appears in a text form.
class DeviceIdentity final {
 public:
  // No validation: used when loading a stored identity.
  DeviceIdentity(DeviceId id, Bytes secret) : id_(std::move(id)), secret_(std::move(secret)) {}

  // A fresh identity: 16 random id bytes and 32 random secret bytes.
  static DeviceIdentity Create() {
    return DeviceIdentity(DeviceId::NewRandom(), SecureRandomBytes(wire::kSecretLength));
  }

  const DeviceId& Id() const { return id_; }
  const Bytes& Secret() const { return secret_; }

  // Taking it apart: auto [id, secret] = identity.Deconstruct();
  std::pair<DeviceId, Bytes> Deconstruct() const { return {id_, secret_}; }

  std::string ToString() const { return "DeviceIdentity { Id = " + id_.ToString() + ", Secret = byte[] }"; }

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
  friend std::ostream& operator<<(std::ostream& os, const DeviceIdentity& v) { return os << v.ToString(); }

 private:
  DeviceId id_;
  Bytes secret_;
};

}  // namespace quorvel::protocol
