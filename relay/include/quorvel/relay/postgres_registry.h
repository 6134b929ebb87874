#pragma once
// The registry a fleet of relays shares in one PostgreSQL database. What the fleet shares: device identities
// (the first hello anywhere registers an id; another secret for it is refused on every relay), bans and the
// device listing. What stays with each relay (its node name): the public ports it hands out from its own range,
// sticky per device and relay, and its online marks.
//
// The relay creates and migrates the schema itself (quorvel_schema holds its version; columns that older relays
// can ignore are added without a new version, so that both run on one database during an upgrade). An admission
// is one transaction under a lock of its node, so two relays registering the same new id at once let exactly one
// in, and one relay never hands a port out twice.
//
// Calls go over several connections, as many at once as there are: a call that waits on a lock an operator holds
// holds up no other call. A transaction keeps to one connection. A lost connection is reopened at the next call,
// at most once per kReconnectPause; until then calls fail at once, so that a database that is down does not hold
// up every hello for a connect time limit. An answer that does not come within kAnswerTimeout drops the
// connection (and the idle ones beside it), and the next is tried only after kUnansweredPause: a database that
// hangs holds the relay's calls for seconds now and then, never for good.
//
// A relay holds one more connection of its own, its session. It holds the relay's node name there (ClaimNode)
// for as long as the connection lives, so that a second relay of the same name is refused while one that was
// killed frees it at once; and while the relay has online marks it has not written yet, a lock of its node held
// there makes every device with a port on it count as online, so that no device served unmarked is forgotten.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/relay/device_registry.h"

struct pg_conn;

namespace quorvel::relay {

namespace registry_detail {
class PortAdmission;
}

// A node name: 1 to 64 letters, digits, '.', '_' or '-'.
bool IsValidNodeName(const std::string& name);
// The address with any password in it replaced by "***", for messages and logs.
std::string RedactedRegistryAddress(const std::string& address);

// Another relay holds the node name.
class NodeInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PostgresRegistry final : public DeviceRegistry {
 public:
  static constexpr int kSchemaVersion = 2;
  static constexpr std::chrono::seconds kReconnectPause{2};
  static constexpr std::chrono::seconds kAnswerTimeout{5};
  static constexpr std::chrono::seconds kUnansweredPause{15};
  // The server gives up on a lock, and on a statement, this soon (unless the address's options say otherwise).
  static constexpr std::chrono::milliseconds kLockTimeout{3000};
  static constexpr std::chrono::milliseconds kStatementTimeout{4000};
  // A relay says it runs at its start, with every online mark it sets, and every few seconds (MarkAlive); the
  // online marks of one silent for longer count for nothing, so that a relay killed outright does not leave its
  // devices listed as online, nor unforgettable, until it starts again. The relays' clocks are compared, so the
  // silence allowed is generous.
  static constexpr std::chrono::seconds kNodeSilence{60};
  // Calls at once, each on a connection of its own.
  static constexpr int kDefaultConnections = 4;
  // How long a start waits for a relay of the same name that has just ended to let go of it.
  static constexpr std::chrono::milliseconds kDefaultClaimWait{2000};
  static constexpr std::chrono::milliseconds kClaimRetryPause{50};

  // Connects to `address` (a postgresql:// URL or key=value text, as libpq takes them) and brings the schema up
  // to date. An unreachable database or one written by a newer relay is a std::runtime_error naming the address
  // without its password. `node` may be empty only for the operator's commands, which then see no ports.
  // `connections` (at least 1) are opened as calls need them.
  PostgresRegistry(const std::string& address, std::string node, RegistryLimits limits,
                   Clock clock = std::chrono::system_clock::now, int connections = kDefaultConnections);
  ~PostgresRegistry() override;
  PostgresRegistry(const PostgresRegistry&) = delete;
  PostgresRegistry& operator=(const PostgresRegistry&) = delete;

  bool Knows(const protocol::DeviceId& id) override;
  Admission Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree) override;
  void ConfirmReservation(const std::string& idHex) override;
  void Touch(const std::vector<std::string>& idsHex) override;
  void SetOnline(const std::string& idHex, bool online) override;
  void ClearOnline() override;
  void MarkAlive() override;
  std::vector<DeviceRecord> Devices() override;
  std::optional<DeviceRecord> Find(const protocol::DeviceId& id) override;
  bool SetBanned(const protocol::DeviceId& id, bool banned) override;
  std::set<std::string> BannedIds() override;
  ForgetOutcome Forget(const protocol::DeviceId& id) override;
  int DeviceCount() override;
  int ReservationCount() override;
  std::optional<std::uint16_t> ReservedPort(const protocol::DeviceId& id) override;
  unsigned ConcurrentCalls() const override { return static_cast<unsigned>(maxConnections_); }
  // A relay's registry (one with a node) covers unwritten marks; the operator's commands never ask.
  bool CoversUnwrittenMarks() const override { return !node_.empty(); }
  void CoverUnwrittenMarks(bool cover) override;

  // Holds the node name for this relay, before it touches anything of the node: NodeInUseError (naming the
  // node and the holder's server process) while another relay holds it after `wait`. A session lost later is
  // reopened at the next call and the name claimed again; while another relay holds it then, every call fails.
  void ClaimNode(std::chrono::milliseconds wait = kDefaultClaimWait);

  class Result;
  struct Connection;

 private:
  class Lease;
  // A connection of the pool that is free and sound, or a new one.
  std::unique_ptr<Connection> Checkout();
  void GiveBack(std::unique_ptr<Connection> connection);
  // Opens a connection that `applicationName` names in the server's views.
  std::unique_ptr<Connection> Open(const char* applicationName);
  // On the connection of this thread's transaction, or on one of its own for this statement.
  Result Query(const char* sql, std::initializer_list<std::string> params);
  Result QueryOn(Connection& connection, const char* sql, std::initializer_list<std::string> params);
  // The result of what was sent, within kAnswerTimeout.
  Result AwaitResult(Connection& connection);
  // Closes `connection` and the idle ones (they lead to the same server); none is opened sooner than `pause`
  // from now.
  void Lose(Connection& connection, std::chrono::seconds pause);
  std::runtime_error Unreachable() const;
  // The session connection, reopened when it was lost (with the name and the cover it should hold); under
  // sessionGate_.
  Connection& Session();
  // The session of a relay that claimed its node, checked before every call.
  void KeepNode();
  void Migrate();
  // Adds the columns of kAddedColumns that the database lacks; under the schema's lock.
  void AddColumns();
  std::int64_t Now() const;
  std::int64_t LapsedBefore() const;
  std::int64_t AliveSince() const;
  class DeviceRows;
  // A device known here whose hello needs no write, decided in one query; nothing when it takes more.
  std::optional<Admission> AdmitKnownAtOnce(const std::string& idHex, const std::string& secretHex,
                                            const PortIsFree& portIsFree);
  Admission AdmitInTransaction(const std::string& idHex, const std::string& secretHex, const PortIsFree& portIsFree);
  // A device the fleet knows, at this relay.
  Admission AdmitKnownHere(const std::string& idHex, registry_detail::PortAdmission& ports);
  template <typename F>
  auto InTransaction(F work);

  std::string address_;
  std::string node_;
  RegistryLimits limits_;
  Clock clock_;
  int maxConnections_;
  // The pool: idle connections, how many are open (idle or in use), and when the next may be opened.
  std::mutex poolGate_;
  std::condition_variable givenBack_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  std::chrono::steady_clock::time_point nextConnect_{};
  // The session connection and what it should hold.
  std::mutex sessionGate_;
  std::unique_ptr<Connection> session_;
  std::atomic<bool> claimed_ = false;
  bool covering_ = false;
  // Why the name was last refused, and until when that answer stands.
  std::string claimRefused_;
  std::chrono::steady_clock::time_point claimRefusedUntil_{};
};

}  // namespace quorvel::relay
