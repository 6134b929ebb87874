#pragma once
// The operator's commands of quorvel-relay: list the devices a relay knows, ban, unban and forget one. They open
// the registry of a state directory only, so they work while a relay runs on it; a running relay cuts a banned
// device off within a few seconds (RelayOptions::banCheckInterval), every relay of a fleet alike.
#include <filesystem>
#include <ostream>
#include <string>

namespace quorvel::relay {

// Where the commands find the registry: a relay's state directory (its relay.db), or a fleet's PostgreSQL
// database, with the relay (node) whose ports are shown when one is named.
struct RegistryLocation {
  std::filesystem::path stateDir;
  std::string database;
  std::string node;
};

// One of the commands, as the command line gives it.
struct OperatorCommand {
  enum class Kind { ListDevices, Ban, Unban, Forget };
  Kind kind = Kind::ListDevices;
  RegistryLocation where;
  std::string deviceId;  // of ban, unban and forget
  bool json = false;     // of the listing
};

// Each returns the exit status: 0 when done, 1 when refused or failed, with the reason written to `err`.

int RunOperatorCommand(const OperatorCommand& command, std::ostream& out, std::ostream& err);

// Every registered device: id, public port, first and last seen (UTC, ISO 8601), online, banned; never a secret
// or its hash. Plain: a table for a person. JSON: one array of objects {"id", "port", "firstSeen" (null when not
// known), "lastSeen", "online", "banned"}, and in a fleet "onlineAt" (the relays it is online at).
int ListDevices(const RegistryLocation& where, bool json, std::ostream& out, std::ostream& err);
int SetDeviceBanned(const RegistryLocation& where, const std::string& idText, bool banned, std::ostream& out,
                    std::ostream& err);
// Deletes the device: its port reservation and its identity go. A device that is online is refused.
int ForgetDevice(const RegistryLocation& where, const std::string& idText, std::ostream& out, std::ostream& err);

}  // namespace quorvel::relay
