#pragma once
// The devices a relay knows: id, SHA-256 of the secret (never the secret), the public port reserved for it, when
// it was first and last seen, whether it is online and whether an operator banned it. A reservation lapses once
// its device has been away for the lapse time, so ports return to the pool; the registration itself (id and
// secret) stays until an operator forgets it.
//
// The running relay and the operator's commands (quorvel-relay devices, ban, unban, forget) use the one file at
// the same time: every connection is in WAL mode and waits up to kBusyTimeout for the other's write lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/device_id.h"

struct sqlite3;

namespace quorvel::relay {

enum class AdmitOutcome { Admitted, IdentityConflict, RegistryFull, NoFreePort, Banned };

struct Admission {
  AdmitOutcome outcome;
  // Where the device is served now.
  std::uint16_t port = 0;
  // The port reserved for it; differs from `port` when that one is held by another program for the moment and
  // `port` is a stand-in that the registry does not record.
  std::uint16_t registeredPort = 0;
  bool IsStandIn() const { return port != registeredPort; }
};

// What an operator sees of a device; never its secret or the secret's hash.
struct DeviceRecord {
  std::string idHex;
  std::uint16_t port = 0;
  // Seconds since the epoch; no first-seen time for devices registered before those were kept.
  std::optional<std::int64_t> firstSeen;
  std::int64_t lastSeen = 0;
  bool online = false;
  bool banned = false;
};

enum class ForgetOutcome { Forgotten, Unknown, Online };

class DeviceRegistry {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  using PortIsFree = std::function<bool(std::uint16_t)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens or creates the registry; a registry written before last-seen times existed gains them, counted from
  // now. One from before first-seen times, bans and online marks gains those too: no first-seen time, not banned,
  // offline. A file that is not a registry is an error naming it, and is left as it is.
  DeviceRegistry(const std::filesystem::path& file, std::uint16_t portFirst, std::uint16_t portLast, int maxDevices,
                 std::chrono::seconds reservationLapse = std::chrono::hours(24 * 7),
                 Clock clock = std::chrono::system_clock::now);
  // Opens a registry that must exist already (an operator's command): nothing is created when it does not.
  static std::unique_ptr<DeviceRegistry> OpenExisting(const std::filesystem::path& file);
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  bool Knows(const protocol::DeviceId& id);

  // The first hello of an id registers it; a later one must carry the same secret. A device keeps its reserved
  // port: while another program holds it, it is served on a stand-in port and the reservation stays; only when
  // its reservation lapsed and another device now holds the port does it move for good. `portIsFree` tells
  // whether a port can be bound now. Admitting marks the device as seen. A banned device is refused.
  Admission Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree);

  // Marks devices as seen now (those online, from time to time, and each as it leaves).
  void Touch(const std::vector<std::string>& idsHex);

  // Online marks: set while a device's control connection is served, all cleared as a relay starts.
  void SetOnline(const std::string& idHex, bool online);
  void ClearOnline();

  // The operator's view and commands.
  std::vector<DeviceRecord> Devices();
  std::optional<DeviceRecord> Find(const protocol::DeviceId& id);
  // False when the device is unknown.
  bool SetBanned(const protocol::DeviceId& id, bool banned);
  std::set<std::string> BannedIds();
  // Deletes the device, and with it its port reservation and its identity; an online device stays.
  ForgetOutcome Forget(const protocol::DeviceId& id);

  int DeviceCount();
  // Devices whose reservation has not lapsed.
  int ReservationCount();
  std::optional<std::uint16_t> ReservedPort(const protocol::DeviceId& id);

 private:
  std::int64_t Now() const;
  std::int64_t LapsedBefore() const;
  // Ports reserved by devices other than `idHex` whose reservations hold.
  std::set<std::uint16_t> PortsHeldByOthers(const std::string& idHex);
  std::optional<std::uint16_t> PickPort(const std::string& idHex, const PortIsFree& portIsFree);
  Admission AdmitKnown(const std::string& idHex, std::uint16_t registered, bool lapsed, const PortIsFree& portIsFree);
  struct OpenExistingTag {};
  DeviceRegistry(const std::filesystem::path& file, OpenExistingTag);
  void Open(const std::filesystem::path& file, bool create);
  // Adds the columns that registries from before them lack.
  void Migrate();
  void Exec(const char* sql);

  sqlite3* db_ = nullptr;
  std::uint16_t portFirst_;
  std::uint16_t portLast_;
  int maxDevices_;
  std::chrono::seconds reservationLapse_;
  Clock clock_;
};

}  // namespace quorvel::relay
