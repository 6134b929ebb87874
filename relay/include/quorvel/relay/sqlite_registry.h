#pragma once
// The registry of one relay in a SQLite file of its state directory.
//
// The running relay and the operator's commands (quorvel-relay devices, ban, unban, forget) use the one file at
// the same time: every connection is in WAL mode and waits up to kBusyTimeout for the other's write lock. A
// transaction that writes takes the write lock at its start (SQLite does not wait for a read that turns into a
// write), and a hello that changes nothing writes nothing.
#include <sys/types.h>

#include <filesystem>

#include "quorvel/relay/device_registry.h"

struct sqlite3;

namespace quorvel::relay {

class SqliteRegistry final : public DeviceRegistry {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens or creates the registry; a registry written before last-seen times existed gains them, counted from
  // now. One from before first-seen times, bans and online marks gains those too: no first-seen time, not banned,
  // offline. A file that is not a registry (not a database, or another program's) is an error naming it, and is
  // left as it is.
  SqliteRegistry(const std::filesystem::path& file, RegistryLimits limits,
                 Clock clock = std::chrono::system_clock::now);
  SqliteRegistry(const std::filesystem::path& file, std::uint16_t portFirst, std::uint16_t portLast, int maxDevices,
                 std::chrono::seconds reservationLapse = std::chrono::hours(24 * 7),
                 Clock clock = std::chrono::system_clock::now)
      : SqliteRegistry(file, RegistryLimits{portFirst, portLast, maxDevices, reservationLapse}, std::move(clock)) {}
  // Opens a registry that must exist already (an operator's command): nothing is created when it does not.
  static std::unique_ptr<SqliteRegistry> OpenExisting(const std::filesystem::path& file);
  ~SqliteRegistry() override;
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  bool Knows(const protocol::DeviceId& id) override;
  Admission Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree) override;
  void ConfirmReservation(const std::string& idHex) override;
  void Touch(const std::vector<std::string>& idsHex) override;
  void SetOnline(const std::string& idHex, bool online) override;
  void ClearOnline() override;
  void MarkAlive() override {}  // one relay per file: its marks are cleared as it starts again
  std::vector<DeviceRecord> Devices() override;
  std::optional<DeviceRecord> Find(const protocol::DeviceId& id) override;
  bool SetBanned(const protocol::DeviceId& id, bool banned) override;
  std::set<std::string> BannedIds() override;
  ForgetOutcome Forget(const protocol::DeviceId& id) override;
  int DeviceCount() override;
  int ReservationCount() override;
  std::optional<std::uint16_t> ReservedPort(const protocol::DeviceId& id) override;
  // Whether the file at the registry's path is still the one opened (its device and inode).
  std::string StorageProblem() override;

  struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  std::int64_t Now() const;
  std::int64_t LapsedBefore() const;
  struct KnownDevice;
  std::optional<KnownDevice> Lookup(const std::string& idHex);
  class DeviceRows;
  // A known device whose hello needs no write, decided by reading alone; nothing when it takes more.
  std::optional<Admission> AdmitByReading(const std::string& idHex, const protocol::Bytes& secretHash,
                                          const PortIsFree& portIsFree);
  Admission AdmitInTransaction(const std::string& idHex, const protocol::Bytes& secretHash,
                               const PortIsFree& portIsFree);
  // Runs `work` in a transaction that holds the write lock from its start.
  template <typename F>
  auto InWriteTransaction(F work);
  struct OpenExistingTag {};
  SqliteRegistry(const std::filesystem::path& file, OpenExistingTag);
  void Open(const std::filesystem::path& file, bool create);
  // Refuses an SQLite database of another program; with `create`, one without tables is made a registry.
  void RefuseWhatIsNoRegistry(const std::filesystem::path& file, bool create);
  // Adds the columns that registries from before them lack.
  void Migrate();
  void Exec(const char* sql);

  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  std::optional<FileIdentity> opened_;
  RegistryLimits limits_;
  Clock clock_;
};

}  // namespace quorvel::relay
