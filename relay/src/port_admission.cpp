#include "quorvel/relay/port_admission.h"

namespace quorvel::relay::registry_detail {

std::int64_t StaleBefore(std::int64_t now) { return now - kSeenGranularity.count(); }

std::int64_t LapsedBefore(std::int64_t now, const RegistryLimits& limits) {
  return now - limits.reservationLapse.count();
}

std::string HoldsCondition(std::string_view row, std::string_view lapsedBefore, std::string_view now) {
  const std::string r(row);
  return "(" + r + "last_seen >= " + std::string(lapsedBefore) + " AND (" + r + "provisional_until = 0 OR " + r +
         "provisional_until >= " + std::string(now) + "))";
}

PortAdmission::PortAdmission(const RegistryLimits& limits, std::int64_t now, ReservationRows& rows,
                             const DeviceRegistry::PortIsFree& portIsFree)
    : limits_(limits), now_(now), rows_(rows), portIsFree_(portIsFree) {}

bool PortAdmission::Holds(const Reservation& reservation) const {
  return reservation.lastSeen >= LapsedBefore(now_, limits_) &&
         (reservation.provisionalUntil == 0 || reservation.provisionalUntil >= now_);
}

bool PortAdmission::DecidesByReading(const Reservation& reservation) const {
  return Holds(reservation) && reservation.lastSeen >= StaleBefore(now_);
}

bool PortAdmission::ChangesRow(const Reservation& reservation) const {
  return !DecidesByReading(reservation) || reservation.provisionalUntil != 0;
}

Admission PortAdmission::ComeBack(const Reservation& reservation) {
  Admission admission = ServeOnReservedPort(reservation.port);
  admission.provisional = admission.cameBack = reservation.provisionalUntil != 0;
  return admission;
}

std::variant<std::uint16_t, Admission> PortAdmission::PortForReservation() {
  if (rows_.HoldingCount() >= limits_.maxDevices) return Admission{AdmitOutcome::RegistryFull};
  const auto port = FirstFreePort(portIsFree_);
  if (!port) return Admission{AdmitOutcome::NoFreePort};
  return *port;
}

std::optional<Admission> PortAdmission::RefusalOfReservation() {
  auto port = PortForReservation();
  if (auto* refused = std::get_if<Admission>(&port)) return *refused;
  return std::nullopt;
}

Admission PortAdmission::Reserve() {
  auto port = PortForReservation();
  if (auto* refused = std::get_if<Admission>(&port)) return *refused;
  const std::uint16_t reserved = std::get<std::uint16_t>(port);
  const std::int64_t provisionalUntil =
      limits_.provisionalReservation.count() > 0 ? now_ + limits_.provisionalReservation.count() : 0;
  rows_.Insert(reserved, provisionalUntil);
  return {AdmitOutcome::Admitted, reserved, reserved, provisionalUntil != 0};
}

Admission PortAdmission::Readmit(const Reservation& reservation) {
  if (!Holds(reservation) && rows_.HoldingCount() >= limits_.maxDevices) return {AdmitOutcome::RegistryFull};
  if (rows_.HeldByOther(reservation.port)) {
    // The reservation lapsed while the device was away and the port went to another device: it moves for good.
    const auto moved = FirstFreePort(portIsFree_);
    if (!moved) return {AdmitOutcome::NoFreePort};
    rows_.Move(*moved);
    return {AdmitOutcome::Admitted, *moved, *moved};
  }
  if (ChangesRow(reservation)) rows_.KeepAsOwn(reservation.port);
  return ServeOnReservedPort(reservation.port);
}

Admission PortAdmission::ServeOnReservedPort(std::uint16_t registered) {
  if (portIsFree_(registered)) return {AdmitOutcome::Admitted, registered, registered};
  // Another program holds the port for now: a stand-in, and the reservation stays as it is.
  const auto standIn = FirstFreePort([&](std::uint16_t p) { return p != registered && portIsFree_(p); });
  if (!standIn) return {AdmitOutcome::NoFreePort};
  return {AdmitOutcome::Admitted, *standIn, registered};
}

std::optional<std::uint16_t> PortAdmission::FirstFreePort(const DeviceRegistry::PortIsFree& isFree) {
  const std::set<std::uint16_t> held = rows_.PortsHeldByOthers();
  for (int port = limits_.portFirst; port <= limits_.portLast; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    if (!held.contains(candidate) && isFree(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<Admission> IdentityRefusal(bool sameSecret, bool banned) {
  if (!sameSecret) return Admission{AdmitOutcome::IdentityConflict};
  if (banned) return Admission{AdmitOutcome::Banned};
  return std::nullopt;
}

}  // namespace quorvel::relay::registry_detail
