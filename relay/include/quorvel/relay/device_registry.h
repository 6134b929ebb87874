#pragma once
// The devices a relay knows: id, SHA-256 of the secret (never the secret), and the public port it keeps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/device_id.h"

struct sqlite3;

namespace quorvel::relay {

enum class AdmitOutcome { Admitted, IdentityConflict, RegistryFull, NoFreePort };

struct Admission {
  AdmitOutcome outcome;
  std::uint16_t port = 0;
};

class DeviceRegistry {
 public:
  using PortIsFree = std::function<bool(std::uint16_t)>;

  DeviceRegistry(const std::filesystem::path& file, std::uint16_t portFirst, std::uint16_t portLast, int maxDevices);
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The first hello of an id registers it; a later one must carry the same secret. The device keeps its port
  // while that port is free (`portIsFree` tells whether it can be bound now); otherwise it gets the lowest free
  // port of the range that no other device holds.
  Admission Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree);

  int DeviceCount();

 private:
  std::optional<std::uint16_t> PickPort(const std::string& idHex, const PortIsFree& portIsFree);
  void Exec(const char* sql);

  sqlite3* db_ = nullptr;
  std::uint16_t portFirst_;
  std::uint16_t portLast_;
  int maxDevices_;
};

}  // namespace quorvel::relay
