#pragma once
// How a relay's public ports go to devices, whatever registry keeps them: the registry reads and writes its rows
// (ReservationRows), and PortAdmission decides.
//
// A reservation holds while its device was seen within the lapse time and, while it is provisional, its
// provisional time is not up. A device keeps its port while its reservation holds, and after it lapsed for as long
// as no other device took the port; a device whose port another device holds now moves for good, to the first free
// port of the range. While another program holds a device's port, the device is served on a stand-in (the first
// free port but its own) that the registry does not record, and its reservation stays. A device's first
// reservation at a relay is provisional (RegistryLimits::provisionalReservation); one it comes back to is its own.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel/relay/device_registry.h"

namespace quorvel::relay::registry_detail {

// Last-seen times are kept to the hour: a device that reconnects often costs no write each time.
inline constexpr std::chrono::seconds kSeenGranularity = std::chrono::hours(1);
// A last-seen time before this, at `now`, is written again when its device is seen.
std::int64_t StaleBefore(std::int64_t now);
// A reservation whose device was last seen before this, at `now`, has lapsed.
std::int64_t LapsedBefore(std::int64_t now, const RegistryLimits& limits);
// The condition that a reservation holds, for a query: `row` the row's name and a dot (or nothing), `lapsedBefore`
// and `now` the parameters that carry those times.
std::string HoldsCondition(std::string_view row, std::string_view lapsedBefore, std::string_view now);

// A device's reservation at this relay, as its registry keeps it (times in seconds since the epoch).
struct Reservation {
  std::uint16_t port = 0;
  std::int64_t lastSeen = 0;
  std::int64_t provisionalUntil = 0;  // 0: the device's own
};

// What an admission reads and writes in the registry, inside its transaction: the reservations of the other
// devices, and that of the device admitted, which every write marks as seen now.
class ReservationRows {
 public:
  virtual ~ReservationRows() = default;
  // Reservations that hold, of every device.
  virtual int HoldingCount() = 0;
  // The ports of the other devices' reservations that hold.
  virtual std::set<std::uint16_t> PortsHeldByOthers() = 0;
  // Whether another device's reservation that holds is at `port`.
  virtual bool HeldByOther(std::uint16_t port) = 0;
  // The device's first reservation here; `provisionalUntil` 0: its own at once.
  virtual void Insert(std::uint16_t port, std::int64_t provisionalUntil) = 0;
  // Its reservation moves to `port`, its own.
  virtual void Move(std::uint16_t port) = 0;
  // Its reservation stays at `port`, its own.
  virtual void KeepAsOwn(std::uint16_t port) = 0;
};

// One admission, at one moment (`now`, seconds since the epoch).
class PortAdmission {
 public:
  PortAdmission(const RegistryLimits& limits, std::int64_t now, ReservationRows& rows,
                const DeviceRegistry::PortIsFree& portIsFree);

  bool Holds(const Reservation& reservation) const;
  // Whether a known device's hello can be decided without writing: its reservation holds and its last-seen time
  // is recent. The registry still has to find that no other device holds the port (then ComeBack), or take the
  // whole way (Readmit).
  bool DecidesByReading(const Reservation& reservation) const;

  // A known device that keeps its reservation with nothing written: at its port, or a stand-in. A provisional
  // reservation is its own from now on, which the relay writes apart (Admission::cameBack).
  Admission ComeBack(const Reservation& reservation);
  // Why a device without a reservation here cannot have one now: the registry is full, or no port is free.
  std::optional<Admission> RefusalOfReservation();
  // A device without a reservation here: the first free port.
  Admission Reserve();
  // A device with a reservation here, in the registry's transaction: it keeps its port, or moves when another
  // device holds that one now; its reservation is its own from now on.
  Admission Readmit(const Reservation& reservation);

 private:
  // Whether readmitting the device changes its row: its last-seen time is old, or its reservation is not yet (or
  // no longer) its own.
  bool ChangesRow(const Reservation& reservation) const;
  // The port of a new reservation, or the refusal.
  std::variant<std::uint16_t, Admission> PortForReservation();
  // At its reserved port, or at a stand-in while another program holds that one.
  Admission ServeOnReservedPort(std::uint16_t registered);
  // The first port of the range that no other device's reservation holds and that `isFree` lets go.
  std::optional<std::uint16_t> FirstFreePort(const DeviceRegistry::PortIsFree& isFree);

  const RegistryLimits& limits_;
  std::int64_t now_;
  ReservationRows& rows_;
  const DeviceRegistry::PortIsFree& portIsFree_;
};

// A known id with another secret is refused, and so is a banned device; nothing when neither.
std::optional<Admission> IdentityRefusal(bool sameSecret, bool banned);

}  // namespace quorvel::relay::registry_detail
