#include "quorvel/relay/device_registry.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <stdexcept>

namespace quorvel::relay {
namespace {

protocol::Bytes Sha256(protocol::ByteView data) {
  protocol::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  digest.resize(length);
  return digest;
}

// A prepared statement that finalizes itself; values are always bound, never spliced into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("registry: ") + sqlite3_errmsg(db));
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
  Statement& Bind(int index, int value) {
    sqlite3_bind_int(stmt_, index, value);
    return *this;
  }
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("registry: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  int Int(int column) { return sqlite3_column_int(stmt_, column); }
  protocol::Bytes Blob(int column) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return protocol::Bytes(p, p + sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

DeviceRegistry::DeviceRegistry(const std::filesystem::path& file, std::uint16_t portFirst, std::uint16_t portLast,
                               int maxDevices)
    : portFirst_(portFirst), portLast_(portLast), maxDevices_(maxDevices) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the registry " + file.string() + ": " + message);
  }
  Exec("PRAGMA journal_mode=WAL");
  Exec("CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, secret_sha256 BLOB NOT NULL, port INTEGER NOT NULL)");
}

DeviceRegistry::~DeviceRegistry() { sqlite3_close(db_); }

void DeviceRegistry::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("registry: " + message);
  }
}

int DeviceRegistry::DeviceCount() {
  Statement count(db_, "SELECT COUNT(*) FROM devices");
  count.Step();
  return count.Int(0);
}

std::optional<std::uint16_t> DeviceRegistry::PickPort(const std::string& idHex, const PortIsFree& portIsFree) {
  for (int port = portFirst_; port <= portLast_; ++port) {
    Statement held(db_, "SELECT 1 FROM devices WHERE port = ?1 AND id <> ?2");
    held.Bind(1, port).Bind(2, idHex);
    if (held.Step()) continue;
    if (portIsFree(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

Admission DeviceRegistry::Admit(const protocol::DeviceId& id, protocol::ByteView secret,
                                 const PortIsFree& portIsFree) {
  const std::string idHex = id.ToString();
  const protocol::Bytes secretHash = Sha256(secret);
  Statement find(db_, "SELECT secret_sha256, port FROM devices WHERE id = ?1");
  find.Bind(1, idHex);
  if (find.Step()) {
    if (!protocol::ConstantTimeEquals(find.Blob(0), secretHash)) return {AdmitOutcome::IdentityConflict};
    auto port = static_cast<std::uint16_t>(find.Int(1));
    if (portIsFree(port)) return {AdmitOutcome::Admitted, port};
    auto moved = PickPort(idHex, portIsFree);
    if (!moved) return {AdmitOutcome::NoFreePort};
    Statement update(db_, "UPDATE devices SET port = ?1 WHERE id = ?2");
    update.Bind(1, *moved).Bind(2, idHex).Step();
    return {AdmitOutcome::Admitted, *moved};
  }
  if (DeviceCount() >= maxDevices_) return {AdmitOutcome::RegistryFull};
  auto port = PickPort(idHex, portIsFree);
  if (!port) return {AdmitOutcome::NoFreePort};
  Statement insert(db_, "INSERT INTO devices (id, secret_sha256, port) VALUES (?1, ?2, ?3)");
  insert.Bind(1, idHex).Bind(2, secretHash).Bind(3, *port).Step();
  return {AdmitOutcome::Admitted, *port};
}

}  // namespace quorvel::relay
