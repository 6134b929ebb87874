#include "quorvel/relay/operator_commands.h"

#include <iomanip>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "quorvel/protocol/device_id.h"
#include "quorvel/relay/log_line.h"
#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/sqlite_registry.h"

namespace quorvel::relay {
namespace {

// An error the operator is shown as it is.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The registry of a relay's state directory, or a fleet's database. A directory without a registry is refused
// and nothing is created in it.
std::unique_ptr<DeviceRegistry> OpenRegistryOf(const RegistryLocation& where) {
  if (!where.database.empty()) return std::make_unique<PostgresRegistry>(where.database, where.node, RegistryLimits{});
  const auto file = where.stateDir / "relay.db";
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw CommandError(where.stateDir.string() + " is not a relay's state directory: there is no relay.db in it");
  }
  return SqliteRegistry::OpenExisting(file);
}

std::string Describe(const RegistryLocation& where) {
  return where.database.empty() ? where.stateDir.string() : RedactedRegistryAddress(where.database);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

protocol::DeviceId ParseDeviceId(const std::string& text) {
  const std::string expected = "'" + text + "' is not a device id: a device id is " +
                               std::to_string(protocol::DeviceId::kLength * 2) + " hexadecimal digits";
  if (text.size() != protocol::DeviceId::kLength * 2) throw CommandError(expected);
  try {
    return protocol::DeviceId::Parse(text);
  } catch (const std::exception&) {
    throw CommandError(expected);
  }
}

std::string_view YesNo(bool value) { return value ? "yes" : "no"; }

void WriteTable(const std::vector<DeviceRecord>& devices, const RegistryLocation& where, std::ostream& out) {
  if (devices.empty()) {
    out << "no devices registered in " << Describe(where) << "\n";
    return;
  }
  // A fleet: where each device is online, instead of yes or no.
  const bool fleet = !where.database.empty();
  const int idWidth = static_cast<int>(protocol::DeviceId::kLength * 2) + 2;
  auto row = [&](std::string_view id, std::string_view port, std::string_view first, std::string_view last,
                 std::string_view online, std::string_view banned) {
    out << std::left << std::setw(idWidth) << id << std::setw(7) << port << std::setw(22) << first << std::setw(22)
        << last << std::setw(8) << online << banned << "\n";
  };
  row("ID", "PORT", "FIRST SEEN", "LAST SEEN", "ONLINE", "BANNED");
  int online = 0, banned = 0;
  for (const auto& d : devices) {
    const std::string onlineAt = fleet ? (d.online ? Join(d.onlineAt) : "no") : std::string(YesNo(d.online));
    row(d.idHex, d.port == 0 ? "-" : std::to_string(d.port), d.firstSeen ? UtcTime(*d.firstSeen) : "unknown",
        UtcTime(d.lastSeen), onlineAt, YesNo(d.banned));
    online += d.online ? 1 : 0;
    banned += d.banned ? 1 : 0;
  }
  out << devices.size() << (devices.size() == 1 ? " device, " : " devices, ") << online << " online, " << banned
      << " banned\n";
}

void WriteJson(const std::vector<DeviceRecord>& devices, bool fleet, std::ostream& out) {
  // One array, one device a line.
  out << "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    nlohmann::ordered_json device{
        {"id", d.idHex},
        {"port", d.port},
        {"firstSeen", d.firstSeen ? nlohmann::ordered_json(UtcTime(*d.firstSeen)) : nlohmann::ordered_json(nullptr)},
        {"lastSeen", UtcTime(d.lastSeen)},
        {"online", d.online},
        {"banned", d.banned}};
    if (fleet) device["onlineAt"] = d.onlineAt;
    out << (i == 0 ? "\n  " : ",\n  ") << device.dump();
  }
  out << (devices.empty() ? "]\n" : "\n]\n");
}

// Runs a command, turning whatever it raises into a message and exit status 1.
template <typename F>
int Run(std::ostream& err, F command) {
  try {
    return command();
  } catch (const std::exception& e) {
    err << "quorvel-relay: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int ListDevices(const RegistryLocation& where, bool json, std::ostream& out, std::ostream& err) {
  return Run(err, [&] {
    const auto devices = OpenRegistryOf(where)->Devices();
    if (json) {
      WriteJson(devices, !where.database.empty(), out);
    } else {
      WriteTable(devices, where, out);
    }
    out.flush();
    return 0;
  });
}

int SetDeviceBanned(const RegistryLocation& where, const std::string& idText, bool banned, std::ostream& out,
                    std::ostream& err) {
  return Run(err, [&] {
    const protocol::DeviceId id = ParseDeviceId(idText);
    auto registry = OpenRegistryOf(where);
    auto device = registry->Find(id);
    if (!device) throw CommandError("no device with the id " + id.ToString());
    if (device->banned == banned) {
      out << "device " << device->idHex << (banned ? " was already banned" : " was not banned") << std::endl;
      return 0;
    }
    if (!registry->SetBanned(id, banned)) throw CommandError("no device with the id " + id.ToString());
    if (banned) {
      out << "banned device " << device->idHex
          << (device->online ? ": the running relay cuts it off within a few seconds" : "") << std::endl;
    } else {
      out << "unbanned device " << device->idHex << ": it is let in at its next hello" << std::endl;
    }
    return 0;
  });
}

int ForgetDevice(const RegistryLocation& where, const std::string& idText, std::ostream& out, std::ostream& err) {
  return Run(err, [&] {
    const protocol::DeviceId id = ParseDeviceId(idText);
    auto registry = OpenRegistryOf(where);
    auto device = registry->Find(id);
    const ForgetOutcome outcome = device ? registry->Forget(id) : ForgetOutcome::Unknown;
    switch (outcome) {
      case ForgetOutcome::Unknown: throw CommandError("no device with the id " + id.ToString());
      case ForgetOutcome::Online:
        throw CommandError("device " + id.ToString() + " is online and cannot be forgotten: ban it first (" +
                           "quorvel-relay ban " + id.ToString() + ") or wait until it has gone offline");
      case ForgetOutcome::Forgotten: break;
    }
    out << "forgot device " << device->idHex << ": "
        << (device->port == 0 ? std::string("its ports") : "its port " + std::to_string(device->port))
        << " and its identity are free" << std::endl;
    return 0;
  });
}

int RunOperatorCommand(const OperatorCommand& command, std::ostream& out, std::ostream& err) {
  switch (command.kind) {
    case OperatorCommand::Kind::ListDevices: return ListDevices(command.where, command.json, out, err);
    case OperatorCommand::Kind::Ban:
    case OperatorCommand::Kind::Unban:
      return SetDeviceBanned(command.where, command.deviceId, command.kind == OperatorCommand::Kind::Ban, out, err);
    case OperatorCommand::Kind::Forget: return ForgetDevice(command.where, command.deviceId, out, err);
  }
  return 1;
}

}  // namespace quorvel::relay
