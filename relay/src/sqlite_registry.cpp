#include "quorvel/relay/sqlite_registry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "quorvel/relay/port_admission.h"

namespace quorvel::relay {
namespace {

using Waited = std::chrono::steady_clock::duration;

// Why a call found the file locked, as it happened: SQLite gives up at once, without waiting, on a read that has
// to turn into a write while another process writes.
std::string LockedBecause(Waited waited) {
  if (waited >= SqliteRegistry::kBusyTimeout) {
    return " (another process held it for longer than " + std::to_string(SqliteRegistry::kBusyTimeout.count() / 1000) +
           " s)";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return " (another process held it; this call gave up after " + std::to_string(ms) + " ms without waiting)";
}

// What went wrong, naming the file: an operator may have several relays' state directories. `waited`: how long
// the call that failed took.
std::string Failure(sqlite3* db, int code, Waited waited) {
  const char* name = sqlite3_db_filename(db, "main");
  std::string text = std::string("the registry ") + (name != nullptr && *name != '\0' ? name : "(unnamed)") + ": " +
                     sqlite3_errmsg(db);
  if ((code & 0xff) == SQLITE_BUSY) text += LockedBecause(waited);
  return text;
}

std::chrono::steady_clock::time_point Started() { return std::chrono::steady_clock::now(); }
Waited Since(std::chrono::steady_clock::time_point started) { return std::chrono::steady_clock::now() - started; }

// A prepared statement that finalizes itself; values are always bound, never spliced into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    const auto started = Started();
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) {
      throw std::runtime_error(Failure(db, rc, Since(started)));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, protocol::ByteView blob) {
    sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(const char* name, std::int64_t value) {
    return Bind(sqlite3_bind_parameter_index(stmt_, name), value);
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool Step() {
    const auto started = Started();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(Failure(sqlite3_db_handle(stmt_), rc, Since(started)));
  }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p) : std::string();
  }
  protocol::Bytes Blob(int column) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return protocol::Bytes(p, p + sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// `sql` ending with the condition that a row's reservation holds, with `:lapsed` and `:now` bound (BindHolds).
std::string EndingWithHolds(const char* sql) {
  return std::string(sql) + registry_detail::HoldsCondition("", ":lapsed", ":now");
}

Statement& BindHolds(Statement& statement, std::int64_t lapsedBefore, std::int64_t now) {
  return statement.Bind(":lapsed", lapsedBefore).Bind(":now", now);
}

}  // namespace

SqliteRegistry::SqliteRegistry(const std::filesystem::path& file, RegistryLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {
  Open(file, true);
}

// With all limits at zero, Admit turns every new device away as RegistryFull, since any count is
// >= 0. This way of opening suits listing, banning and forgetting, not admitting.
SqliteRegistry::SqliteRegistry(const std::filesystem::path& file, OpenExistingTag)
    : limits_{0, 0, 0, std::chrono::seconds(0)}, clock_(std::chrono::system_clock::now) {
  Open(file, false);
}

// Throws if the file does not exist, because Open then leaves out the create flag. An existing
// file may still be written to, as Open upgrades older tables.
std::unique_ptr<SqliteRegistry> SqliteRegistry::OpenExisting(const std::filesystem::path& file) {
  return std::unique_ptr<SqliteRegistry>(new SqliteRegistry(file, OpenExistingTag{}));
}

SqliteRegistry::~SqliteRegistry() { sqlite3_close(db_); }

namespace {

bool HasLogBeside(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file.string() + "-wal", error);
  return !error && size > 0;
}

// SQLite reads a file's pages from the write-ahead log beside it when there is one: a file put in the registry's
// place under a running relay would be read, and written, as the registry that log belongs to. So the first bytes
// are looked at before SQLite reads anything. An empty file is a registry that a first start left before writing
// to it.
void RefuseWhatIsNoDatabase(const std::filesystem::path& file, bool create) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;                                      // absent, or unreadable: opening it says why
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL, the 16 bytes every database starts with
  char header[sizeof kHeader] = {};
  in.read(header, sizeof header);
  if (in.gcount() == 0 && create && !HasLogBeside(file)) return;
  if (in.gcount() == sizeof header && std::memcmp(header, kHeader, sizeof header) == 0) return;
  throw std::runtime_error("the registry " + file.string() + ": file is not a database");
}

std::optional<SqliteRegistry::FileIdentity> IdentityOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return SqliteRegistry::FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

void SqliteRegistry::Open(const std::filesystem::path& file, bool create) {
  RefuseWhatIsNoDatabase(file, create);
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the registry " + file.string() + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
    // Nothing is written to a file that is not a registry (a file that is not a database fails here).
    RefuseWhatIsNoRegistry(file, create);
    Exec("PRAGMA journal_mode=WAL");
    Exec(
        "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, secret_sha256 BLOB NOT NULL, port INTEGER NOT NULL, "
        "last_seen INTEGER NOT NULL DEFAULT 0, first_seen INTEGER, banned INTEGER NOT NULL DEFAULT 0, "
        "online INTEGER NOT NULL DEFAULT 0, provisional_until INTEGER NOT NULL DEFAULT 0)");
    Migrate();
    Exec("CREATE INDEX IF NOT EXISTS devices_port ON devices (port)");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  file_ = file;
  opened_ = IdentityOf(file);
}

void SqliteRegistry::RefuseWhatIsNoRegistry(const std::filesystem::path& file, bool create) {
  Statement tables(db_, "SELECT count(*), coalesce(sum(name = 'devices'), 0) FROM sqlite_master WHERE type = 'table'");
  tables.Step();
  // A database without tables is a registry about to be made; one with tables of its own is another program's.
  if (tables.Int(1) > 0 || (create && tables.Int(0) == 0)) return;
  throw std::runtime_error("the registry " + file.string() + " is not a relay's registry: it has no devices table");
}

std::string SqliteRegistry::StorageProblem() {
  const auto now = IdentityOf(file_);
  if (now == opened_) return {};
  const std::string consequence =
      ": this relay goes on with the registry it opened, which is no longer at that path, so what it records from "
      "now on is lost when it stops";
  if (!now) return "the registry " + file_.string() + " has been removed since the relay opened it" + consequence;
  return "the registry " + file_.string() + " has been replaced by another file since the relay opened it" +
         consequence;
}

void SqliteRegistry::Exec(const char* sql) {
  char* error = nullptr;
  const auto started = Started();
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
    sqlite3_free(error);
    throw std::runtime_error(Failure(db_, rc, Since(started)));
  }
}

template <typename F>
auto SqliteRegistry::InWriteTransaction(F work) {
  // The write lock is taken first, waiting for another writer up to the busy timeout: a transaction that read
  // first and then wrote would be refused at once while another process writes.
  Exec("BEGIN IMMEDIATE");
  try {
    auto outcome = work();
    Exec("COMMIT");
    return outcome;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteRegistry::Migrate() {
  auto missing = [this] {
    std::set<std::string> wanted = {"last_seen", "first_seen", "banned", "online", "provisional_until"};
    Statement columns(db_, "PRAGMA table_info(devices)");
    while (columns.Step()) wanted.erase(columns.Text(1));
    return wanted;
  };
  if (missing().empty()) return;
  // Another process may be upgrading the same file: the columns are looked at again under the write lock.
  InWriteTransaction([&] {
    const std::set<std::string> add = missing();
    if (add.contains("last_seen")) {
      // Rows from before last-seen times: their devices count as seen now, so no reservation lapses on upgrade.
      Exec("ALTER TABLE devices ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0");
      Statement(db_, "UPDATE devices SET last_seen = ?1").Bind(1, Now()).Step();
    }
    // Rows from before first-seen times keep none: when they were first seen is not known.
    if (add.contains("first_seen")) Exec("ALTER TABLE devices ADD COLUMN first_seen INTEGER");
    if (add.contains("banned")) Exec("ALTER TABLE devices ADD COLUMN banned INTEGER NOT NULL DEFAULT 0");
    if (add.contains("online")) Exec("ALTER TABLE devices ADD COLUMN online INTEGER NOT NULL DEFAULT 0");
    // 0: the device's own. Relays from before provisional reservations leave it out and so write every
    // reservation as the device's own, as they always did.
    if (add.contains("provisional_until")) {
      Exec("ALTER TABLE devices ADD COLUMN provisional_until INTEGER NOT NULL DEFAULT 0");
    }
    return 0;
  });
}

std::int64_t SqliteRegistry::Now() const { return registry_detail::Seconds(clock_()); }

std::int64_t SqliteRegistry::LapsedBefore() const { return registry_detail::LapsedBefore(Now(), limits_); }

// Counts lapsed rows too, so it can exceed ReservationCount, which is the figure compared with
// maxDevices.
int SqliteRegistry::DeviceCount() {
  Statement count(db_, "SELECT COUNT(*) FROM devices");
  count.Step();
  return static_cast<int>(count.Int(0));
}

int SqliteRegistry::ReservationCount() {
  Statement count(db_, EndingWithHolds("SELECT COUNT(*) FROM devices WHERE ").c_str());
  BindHolds(count, LapsedBefore(), Now()).Step();
  return static_cast<int>(count.Int(0));
}

bool SqliteRegistry::Knows(const protocol::DeviceId& id) {
  return Statement(db_, "SELECT 1 FROM devices WHERE id = ?1").Bind(1, id.ToString()).Step();
}

std::optional<std::uint16_t> SqliteRegistry::ReservedPort(const protocol::DeviceId& id) {
  Statement find(db_, EndingWithHolds("SELECT port FROM devices WHERE id = ?1 AND ").c_str());
  if (!BindHolds(find.Bind(1, id.ToString()), LapsedBefore(), Now()).Step()) return std::nullopt;
  return static_cast<std::uint16_t>(find.Int(0));
}

void SqliteRegistry::Touch(const std::vector<std::string>& idsHex) {
  // Only marks older than their granularity are written; most devices that leave were seen within the hour.
  std::vector<std::string> stale;
  {
    Statement old(db_, "SELECT 1 FROM devices WHERE id = ?1 AND last_seen < ?2");
    for (const auto& idHex : idsHex) {
      if (old.Bind(1, idHex).Bind(2, registry_detail::StaleBefore(Now())).Step()) stale.push_back(idHex);
      old.Reset();
    }
  }
  if (stale.empty()) return;
  InWriteTransaction([&] {
    Statement touch(db_, "UPDATE devices SET last_seen = ?1 WHERE id = ?2 AND last_seen < ?3");
    for (const auto& idHex : stale) {
      touch.Bind(1, Now()).Bind(2, idHex).Bind(3, registry_detail::StaleBefore(Now())).Step();
      touch.Reset();
    }
    return 0;
  });
}

void SqliteRegistry::ConfirmReservation(const std::string& idHex) {
  Statement(db_, "UPDATE devices SET provisional_until = 0 WHERE id = ?1 AND provisional_until <> 0")
      .Bind(1, idHex)
      .Step();
}

// The flag set here is what makes Forget refuse a device.
void SqliteRegistry::SetOnline(const std::string& idHex, bool online) {
  Statement(db_, "UPDATE devices SET online = ?1 WHERE id = ?2").Bind(1, std::int64_t{online}).Bind(2, idHex).Step();
}

// Flags left at 1 by a process that ended without resetting them would keep Forget refusing those
// devices.
void SqliteRegistry::ClearOnline() { Exec("UPDATE devices SET online = 0 WHERE online <> 0"); }

namespace {

// RecordOf reads these columns by position, so the two must change together.
constexpr const char* kRecordColumns = "SELECT id, port, first_seen, last_seen, online, banned FROM devices";

DeviceRecord RecordOf(Statement& row) {
  DeviceRecord record;
  record.idHex = row.Text(0);
  record.port = static_cast<std::uint16_t>(row.Int(1));
  // Stays unset for rows that were in the table before the first_seen column was added.
  if (!row.IsNull(2)) record.firstSeen = row.Int(2);
  record.lastSeen = row.Int(3);
  record.online = row.Int(4) != 0;
  record.banned = row.Int(5) != 0;
  return record;
}

}  // namespace

std::vector<DeviceRecord> SqliteRegistry::Devices() {
  std::vector<DeviceRecord> records;
  Statement all(db_, (std::string(kRecordColumns) + " ORDER BY port, id").c_str());
  while (all.Step()) records.push_back(RecordOf(all));
  return records;
}

std::optional<DeviceRecord> SqliteRegistry::Find(const protocol::DeviceId& id) {
  Statement one(db_, (std::string(kRecordColumns) + " WHERE id = ?1").c_str());
  if (!one.Bind(1, id.ToString()).Step()) return std::nullopt;
  return RecordOf(one);
}

bool SqliteRegistry::SetBanned(const protocol::DeviceId& id, bool banned) {
  Statement(db_, "UPDATE devices SET banned = ?1 WHERE id = ?2")
      .Bind(1, std::int64_t{banned})
      .Bind(2, id.ToString())
      .Step();
  return sqlite3_changes(db_) > 0;
}

std::set<std::string> SqliteRegistry::BannedIds() {
  std::set<std::string> ids;
  Statement banned(db_, "SELECT id FROM devices WHERE banned <> 0");
  while (banned.Step()) ids.insert(banned.Text(0));
  return ids;
}

// Deleting the row also drops the secret hash and any ban, so the id can later be admitted as new
// with a different secret.
ForgetOutcome SqliteRegistry::Forget(const protocol::DeviceId& id) {
  // One statement: a device that comes online meanwhile is never deleted under a running relay.
  Statement(db_, "DELETE FROM devices WHERE id = ?1 AND online = 0").Bind(1, id.ToString()).Step();
  // Zero deleted rows means either no such device or one that is online; Knows tells the two
  // apart.
  if (sqlite3_changes(db_) > 0) return ForgetOutcome::Forgotten;
  return Knows(id) ? ForgetOutcome::Online : ForgetOutcome::Unknown;
}

// A device's row, as an admission reads it.
struct SqliteRegistry::KnownDevice {
  protocol::Bytes secretHash;
  bool banned = false;
  registry_detail::Reservation reservation;
};

std::optional<SqliteRegistry::KnownDevice> SqliteRegistry::Lookup(const std::string& idHex) {
  Statement find(db_, "SELECT secret_sha256, port, last_seen, banned, provisional_until FROM devices WHERE id = ?1");
  if (!find.Bind(1, idHex).Step()) return std::nullopt;
  return KnownDevice{find.Blob(0), find.Int(3) != 0,
                     registry_detail::Reservation{static_cast<std::uint16_t>(find.Int(1)), find.Int(2), find.Int(4)}};
}

// The rows an admission of one device reads and writes: the device's own holds its secret's hash and its
// reservation together.
class SqliteRegistry::DeviceRows final : public registry_detail::ReservationRows {
 public:
  DeviceRows(SqliteRegistry& registry, const std::string& idHex, const protocol::Bytes& secretHash)
      : registry_(registry), db_(registry.db_), idHex_(idHex), secretHash_(secretHash) {}

  int HoldingCount() override { return registry_.ReservationCount(); }

  std::set<std::uint16_t> PortsHeldByOthers() override {
    std::set<std::uint16_t> held;
    Statement ports(db_, EndingWithHolds("SELECT port FROM devices WHERE id <> ?1 AND ").c_str());
    BindHolds(ports.Bind(1, idHex_), registry_.LapsedBefore(), registry_.Now());
    while (ports.Step()) held.insert(static_cast<std::uint16_t>(ports.Int(0)));
    return held;
  }

  bool HeldByOther(std::uint16_t port) override {
    // One row looked up, not every reservation read: this runs at every hello of a known device.
    Statement held(db_, EndingWithHolds("SELECT 1 FROM devices WHERE port = ?1 AND id <> ?2 AND ").c_str());
    return BindHolds(held.Bind(1, std::int64_t{port}).Bind(2, idHex_), registry_.LapsedBefore(), registry_.Now())
        .Step();
  }

  void Insert(std::uint16_t port, std::int64_t provisionalUntil) override {
    const std::int64_t now = registry_.Now();
    Statement insert(db_,
                     "INSERT INTO devices (id, secret_sha256, port, last_seen, first_seen, provisional_until) "
                     "VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
    insert.Bind(1, idHex_).Bind(2, secretHash_).Bind(3, std::int64_t{port}).Bind(4, now).Bind(5, provisionalUntil);
    insert.Step();
  }

  void Move(std::uint16_t port) override {
    Statement(db_, "UPDATE devices SET port = ?1, last_seen = ?2, provisional_until = 0 WHERE id = ?3")
        .Bind(1, std::int64_t{port})
        .Bind(2, registry_.Now())
        .Bind(3, idHex_)
        .Step();
  }

  void KeepAsOwn(std::uint16_t /*port: its row keeps it*/) override {
    // The last-seen mark only when it is older than its granularity.
    const std::int64_t now = registry_.Now();
    Statement(db_,
              "UPDATE devices SET last_seen = CASE WHEN last_seen < ?2 THEN ?1 ELSE last_seen END, "
              "provisional_until = 0 WHERE id = ?3")
        .Bind(1, now)
        .Bind(2, registry_detail::StaleBefore(now))
        .Bind(3, idHex_)
        .Step();
  }

 private:
  SqliteRegistry& registry_;
  sqlite3* db_;
  const std::string& idHex_;
  const protocol::Bytes& secretHash_;
};

namespace {

std::optional<Admission> Refused(const protocol::Bytes& secretHash, const protocol::Bytes& registered, bool banned) {
  return registry_detail::IdentityRefusal(protocol::ConstantTimeEquals(registered, secretHash), banned);
}

}  // namespace

Admission SqliteRegistry::Admit(const protocol::DeviceId& id, protocol::ByteView secret, const PortIsFree& portIsFree) {
  const std::string idHex = id.ToString();
  const protocol::Bytes secretHash = registry_detail::Sha256(secret);
  if (auto decided = AdmitByReading(idHex, secretHash, portIsFree)) return *decided;
  return InWriteTransaction([&] { return AdmitInTransaction(idHex, secretHash, portIsFree); });
}

std::optional<Admission> SqliteRegistry::AdmitByReading(const std::string& idHex, const protocol::Bytes& secretHash,
                                                        const PortIsFree& portIsFree) {
  // Most hellos come from devices seen within the hour whose port nobody else holds: reading alone decides them,
  // so a writer elsewhere (an operator's command) costs them nothing. Anything else is decided again under the
  // write lock.
  const auto known = Lookup(idHex);
  if (!known) return std::nullopt;
  if (auto refused = Refused(secretHash, known->secretHash, known->banned)) return refused;
  DeviceRows rows(*this, idHex, secretHash);
  registry_detail::PortAdmission ports(limits_, Now(), rows, portIsFree);
  if (!ports.DecidesByReading(known->reservation) || rows.HeldByOther(known->reservation.port)) return std::nullopt;
  return ports.ComeBack(known->reservation);
}

Admission SqliteRegistry::AdmitInTransaction(const std::string& idHex, const protocol::Bytes& secretHash,
                                             const PortIsFree& portIsFree) {
  const auto known = Lookup(idHex);
  DeviceRows rows(*this, idHex, secretHash);
  registry_detail::PortAdmission ports(limits_, Now(), rows, portIsFree);
  if (!known) return ports.Reserve();
  if (auto refused = Refused(secretHash, known->secretHash, known->banned)) return *refused;
  return ports.Readmit(known->reservation);
}

}  // namespace quorvel::relay
