#pragma once
// The devices a relay knows: id, SHA-256 of the secret (never the secret), the public port reserved for it, when
// it was first and last seen, whether it is online and whether an operator banned it. A reservation lapses once
// its device has been away for the lapse time, or, while it is provisional, once its provisional time is up; so
// ports return to the pool. The registration itself (id and secret) stays until an operator forgets it.
//
// Two kinds: a SQLite file of one relay (SqliteRegistry), and a PostgreSQL database that a fleet of relays shares
// (PostgresRegistry), where identities and bans hold on every relay and each relay hands out its own ports.
// Every call may raise std::runtime_error when the registry cannot be read or written.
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

namespace quorvel::relay {

enum class AdmitOutcome { Admitted, IdentityConflict, RegistryFull, NoFreePort, Banned };

struct Admission {
  AdmitOutcome outcome;
  // Where the device is served now.
  std::uint16_t port = 0;
  // The port reserved for it; differs from `port` when that one is held by another program for the moment and
  // `port` is a stand-in that the registry does not record.
  std::uint16_t registeredPort = 0;
  // The reservation is the device's only for a while (RegistryLimits::provisionalReservation), unless it comes
  // back or stays online long enough (ConfirmReservation).
  bool provisional = false;
  // It came back to a reservation that is still provisional, which its coming back makes its own: the relay
  // writes that (ConfirmReservation) with its online mark, apart from the admission, so that a locked table holds
  // no welcome up.
  bool cameBack = false;
  bool IsStandIn() const { return port != registeredPort; }
};

// What an operator sees of a device; never its secret or the secret's hash.
struct DeviceRecord {
  std::string idHex;
  // Its port on this relay; 0 when it holds none here (a fleet's device that only ever used other relays).
  std::uint16_t port = 0;
  // Seconds since the epoch; no first-seen time for devices registered before those were kept.
  std::optional<std::int64_t> firstSeen;
  std::int64_t lastSeen = 0;
  bool online = false;
  bool banned = false;
  // In a fleet: the relays it is online at now.
  std::vector<std::string> onlineAt;
};

enum class ForgetOutcome { Forgotten, Unknown, Online };

// What a relay hands out: its public ports, how many devices may hold one, and when a reservation lapses.
struct RegistryLimits {
  std::uint16_t portFirst = 0;
  std::uint16_t portLast = 0;
  int maxDevices = 0;
  std::chrono::seconds reservationLapse = std::chrono::hours(24 * 7);
  // A new device's reservation goes back to the pool this long after it was made, unless the device has come
  // back since (a later admission) or stayed online long enough (ConfirmReservation): ids that register and never
  // return cost the pool nothing for long. 0: every reservation is the device's at once. Reservations made
  // before this was kept count as the devices' own.
  std::chrono::seconds provisionalReservation{0};
};

class DeviceRegistry {
 public:
  using PortIsFree = std::function<bool(std::uint16_t)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  virtual ~DeviceRegistry() = default;

  virtual bool Knows(const protocol::DeviceId& id) = 0;

  // The first hello of an id registers it; a later one must carry the same secret. A device keeps its reserved
  // port: while another program holds it, it is served on a stand-in port and the reservation stays; only when
  // its reservation lapsed and another device now holds the port does it move for good. `portIsFree` tells
  // whether a port can be bound now. Admitting marks the device as seen, and makes a provisional reservation its
  // own (it came back). A banned device is refused.
  virtual Admission Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree) = 0;

  // A device with a provisional reservation has stayed online long enough: the reservation is its own now.
  virtual void ConfirmReservation(const std::string& idHex) = 0;

  // Marks devices as seen now (those online, from time to time, and each as it leaves).
  virtual void Touch(const std::vector<std::string>& idsHex) = 0;

  // Online marks: set while a device's control connection is served, all of this relay's cleared as it starts.
  virtual void SetOnline(const std::string& idHex, bool online) = 0;
  virtual void ClearOnline() = 0;
  // Says that this relay is still running; a running relay calls it every few seconds. A registry that counts
  // the online marks only of running relays (a fleet's) needs it; one relay's own file does not.
  virtual void MarkAlive() = 0;
  // While a relay has online marks it has not written yet (a call that waits on a lock holds them up), it covers
  // them: a registry that can then counts every device with a port on this relay as online, so that Forget
  // deletes none that is served unmarked. One that cannot (CoversUnwrittenMarks false) leaves the relay to wait
  // for each mark before it welcomes the device.
  virtual bool CoversUnwrittenMarks() const { return false; }
  virtual void CoverUnwrittenMarks(bool /*cover*/) {}

  // How many calls the registry takes at once, each from a thread of its own.
  virtual unsigned ConcurrentCalls() const { return 1; }

  // The operator's view and commands.
  virtual std::vector<DeviceRecord> Devices() = 0;
  virtual std::optional<DeviceRecord> Find(const protocol::DeviceId& id) = 0;
  // False when the device is unknown.
  virtual bool SetBanned(const protocol::DeviceId& id, bool banned) = 0;
  virtual std::set<std::string> BannedIds() = 0;
  // Deletes the device, and with it its port reservations and its identity; a device online anywhere stays.
  virtual ForgetOutcome Forget(const protocol::DeviceId& id) = 0;

  // Registered devices (in a fleet: of the whole fleet).
  virtual int DeviceCount() = 0;
  // Devices whose reservation on this relay has not lapsed.
  virtual int ReservationCount() = 0;
  virtual std::optional<std::uint16_t> ReservedPort(const protocol::DeviceId& id) = 0;

  // What is wrong with where the registry is kept, for the relay to tell its operator (its file replaced or
  // removed under it, say); empty when nothing is. A running relay asks from time to time.
  virtual std::string StorageProblem() { return {}; }
};

namespace registry_detail {

protocol::Bytes Sha256(protocol::ByteView data);
std::int64_t Seconds(std::chrono::system_clock::time_point at);

}  // namespace registry_detail

}  // namespace quorvel::relay
