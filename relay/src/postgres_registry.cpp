#include "quorvel/relay/postgres_registry.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/relay/port_admission.h"

namespace quorvel::relay {

bool IsValidNodeName(const std::string& name) {
  static const std::regex shape("[A-Za-z0-9._-]{1,64}");
  return std::regex_match(name, shape);
}

std::string RedactedRegistryAddress(const std::string& address) {
  // postgresql://user:secret@host/db, ...?password=secret&..., and key=value text with password=secret or
  // password='se cret'.
  static const std::regex inUserInfo(R"(^(postgres(ql)?://[^:/@?#]*:)[^@/?#]*@)");
  static const std::regex inQuery(R"(([?&]password=)[^&#]*)");
  static const std::regex inKeywords(R"((^|\s)(password\s*=\s*)('([^'\\]|\\.)*'|\S*))");
  std::string text = std::regex_replace(address, inUserInfo, "$1***@");
  text = std::regex_replace(text, inQuery, "$1***");
  return std::regex_replace(text, inKeywords, "$1$2***");
}

// One connection to the database, with the statements prepared on it (by their text).
struct PostgresRegistry::Connection {
  explicit Connection(pg_conn* c) : conn(c) {}
  ~Connection() { PQfinish(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  pg_conn* conn;  // null once lost
  std::map<std::string, std::string, std::less<>> prepared;
};

// A connection of the pool for as long as this lives.
class PostgresRegistry::Lease {
 public:
  explicit Lease(PostgresRegistry& registry) : registry_(registry), connection_(registry.Checkout()) {}
  ~Lease() { registry_.GiveBack(std::move(connection_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& Get() { return *connection_; }

 private:
  PostgresRegistry& registry_;
  std::unique_ptr<Connection> connection_;
};

// A query's result, cleared when it goes.
class PostgresRegistry::Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    if (this != &other) {
      PQclear(result_);
      result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
  }
  ~Result() { PQclear(result_); }
  PGresult* Raw() const { return result_; }
  int Rows() const { return PQntuples(result_); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
  std::int64_t Int(int row, int column) const { return std::stoll(Text(row, column)); }
  bool Bool(int row, int column) const { return Text(row, column) == "t"; }
  // Rows an INSERT, UPDATE or DELETE touched.
  int Changed() const {
    const char* n = PQcmdTuples(result_);
    return n != nullptr && *n != '\0' ? std::stoi(n) : 0;
  }

 private:
  PGresult* result_;
};

namespace {

// The connection that a transaction on this thread holds: its statements all go there.
struct TransactionConnection {
  const PostgresRegistry* registry = nullptr;
  PostgresRegistry::Connection* connection = nullptr;
};
thread_local TransactionConnection tTransaction;

class TransactionScope {
 public:
  TransactionScope(const PostgresRegistry* registry, PostgresRegistry::Connection* connection)
      : saved_(std::exchange(tTransaction, TransactionConnection{registry, connection})) {}
  ~TransactionScope() { tTransaction = saved_; }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

 private:
  TransactionConnection saved_;
};

// The session locks of a node, named by what they are for and the node (an SQL expression): two keys of 32 bits,
// both taken from the name, so that two names share a lock only once in 2^64.
struct NodeLock {
  std::string keys;  // the arguments of pg_advisory_lock and its kin
  std::string held;  // a condition on `pg_locks l`: it is held now, in this database
};
NodeLock NodeLockOf(const std::string& family, const std::string& node) {
  const std::string high = "hashtext('" + family + ":' || " + node + ")", low = "hashtext(" + node + ")";
  return {high + ", " + low,
          "l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
          " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
          " AND l.classid = " +
              high + "::oid AND l.objid = " + low + "::oid"};
}
// A relay's session holds the name of its node (`$1`) for as long as it lives, exclusively.
const NodeLock kNodeName = NodeLockOf("quorvel-node-name", "$1");
const std::string kClaimNode = "SELECT pg_try_advisory_lock(" + kNodeName.keys + ")";
const std::string kNodeHolder = "SELECT min(l.pid) FROM pg_locks l WHERE " + kNodeName.held;
// ... and this lock of it, shared, while it has online marks it has not written yet.
const NodeLock kCover = NodeLockOf("quorvel-unwritten-marks", "$1");
const std::string kTakeCover = "SELECT pg_advisory_lock_shared(" + kCover.keys + ")";
const std::string kDropCover = "SELECT pg_advisory_unlock_shared(" + kCover.keys + ")";
// The relays that hold it now, as a condition on a reservation `r`.
const std::string kCoveredNode =
    "EXISTS (SELECT 1 FROM pg_locks l WHERE " + NodeLockOf("quorvel-unwritten-marks", "r.node").held + ")";

// A connection that waits for a call: one the server has written to meanwhile is closing (its server went
// down, or ended it).
bool IsSoundAndIdle(const PostgresRegistry::Connection& connection) {
  if (connection.conn == nullptr || PQstatus(connection.conn) != CONNECTION_OK) return false;
  pollfd readable{PQsocket(connection.conn), POLLIN, 0};
  return ::poll(&readable, 1, 0) == 0;
}

// Each migration takes the schema one version up; the relay applies those it has not yet, in one transaction.
const char* const kMigrations[] = {
    // 1: identities and bans for the fleet, ports and online marks for each relay.
    "CREATE TABLE quorvel_devices ("
    "  id text PRIMARY KEY,"
    "  secret_sha256 bytea NOT NULL,"
    "  first_seen bigint NOT NULL,"
    "  banned boolean NOT NULL DEFAULT false);"
    "CREATE TABLE quorvel_reservations ("
    "  node text NOT NULL,"
    "  id text NOT NULL REFERENCES quorvel_devices (id) ON DELETE CASCADE,"
    "  port integer NOT NULL,"
    "  last_seen bigint NOT NULL,"
    "  online boolean NOT NULL DEFAULT false,"
    "  PRIMARY KEY (node, id));"
    "CREATE INDEX quorvel_reservations_id ON quorvel_reservations (id);"
    "CREATE INDEX quorvel_reservations_port ON quorvel_reservations (node, port);",
    // 2: when each relay last said it was running; the online marks of a relay silent for longer than
    // kNodeSilence (killed, or cut off from the registry) count for nothing.
    "CREATE TABLE quorvel_nodes ("
    "  node text PRIMARY KEY,"
    "  alive_at bigint NOT NULL);",
};
static_assert(std::size(kMigrations) == PostgresRegistry::kSchemaVersion);

// Columns added without a new schema version: relays that do not know them keep working on the same database
// (they ignore them, and their inserts give them their defaults), so a fleet is upgraded one relay at a time.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
const AddedColumn kAddedColumns[] = {
    // Until when a reservation is provisional (RegistryLimits::provisionalReservation); 0: the device's own, as
    // every reservation of an older relay is.
    {"quorvel_reservations", "provisional_until", "bigint NOT NULL DEFAULT 0"},
};

// Whether reservation `r` holds, with the lapse limit in `$lapsed` and the time now in `$now` (both parameter
// numbers).
std::string Holds(const char* r, int lapsed, int now) {
  return registry_detail::HoldsCondition(std::string(r) + ".", "$" + std::to_string(lapsed), "$" + std::to_string(now));
}

// What every record query selects, for the relay `$1`: its port there (0 when none), the latest last-seen time
// on any relay, and the relays it is online at, counting only relays that said they were running since `$2`.
constexpr const char* kRecordQuery =
    "SELECT d.id, COALESCE(mine.port, 0), d.first_seen,"
    "  COALESCE((SELECT max(a.last_seen) FROM quorvel_reservations a WHERE a.id = d.id), d.first_seen), d.banned,"
    "  COALESCE((SELECT string_agg(o.node, ',' ORDER BY o.node) FROM quorvel_reservations o"
    "            WHERE o.id = d.id AND o.online"
    "              AND o.node IN (SELECT n.node FROM quorvel_nodes n WHERE n.alive_at >= $2)), '') "
    "FROM quorvel_devices d LEFT JOIN quorvel_reservations mine ON mine.id = d.id AND mine.node = $1 ";

DeviceRecord RecordOf(const PostgresRegistry::Result& rows, int row) {
  DeviceRecord record;
  record.idHex = rows.Text(row, 0);
  record.port = static_cast<std::uint16_t>(rows.Int(row, 1));
  record.firstSeen = rows.Int(row, 2);
  record.lastSeen = rows.Int(row, 3);
  record.banned = rows.Bool(row, 4);
  const std::string nodes = rows.Text(row, 5);
  for (std::size_t start = 0; start < nodes.size();) {
    const std::size_t comma = std::min(nodes.find(',', start), nodes.size());
    record.onlineAt.push_back(nodes.substr(start, comma - start));
    start = comma + 1;
  }
  record.online = !record.onlineAt.empty();
  return record;
}

std::string ToText(std::int64_t value) { return std::to_string(value); }

// libpq's messages span lines ("FATAL: ...\nserver closed the connection unexpectedly\n\tThis probably ..."); a
// log line holds one event, so they are joined into one line.
std::string OneLine(const char* message) {
  std::string line;
  for (const char* c = message; *c != '\0'; ++c) {
    const bool space = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
    if (!space) {
      line += *c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

PostgresRegistry::PostgresRegistry(const std::string& address, std::string node, RegistryLimits limits, Clock clock,
                                   int connections)
    : address_(address),
      node_(std::move(node)),
      limits_(limits),
      clock_(std::move(clock)),
      maxConnections_(std::max(connections, 1)) {
  if (!node_.empty() && !IsValidNodeName(node_)) {
    throw std::invalid_argument("'" + node_ + "' is not a node name: 1 to 64 letters, digits, '.', '_' or '-'");
  }
  Migrate();
}

PostgresRegistry::~PostgresRegistry() = default;

std::unique_ptr<PostgresRegistry::Connection> PostgresRegistry::Open(const char* applicationName) {
  // Our defaults come first: what the address itself says overrides them.
  // The server gives up on a lock or a statement before this side gives up on its answer, so that a transaction
  // held open by hand costs a call, not the connection, and leaves no waiting statement behind.
  static const std::string serverLimits = "-c lock_timeout=" + std::to_string(kLockTimeout.count()) +
                                          " -c statement_timeout=" + std::to_string(kStatementTimeout.count());
  const char* const keywords[] = {
      "connect_timeout", "tcp_user_timeout", "keepalives_idle", "application_name", "options", "dbname", nullptr};
  const char* const values[] = {"3", "10000", "10", applicationName, serverLimits.c_str(), address_.c_str(), nullptr};
  auto connection = std::make_unique<Connection>(PQconnectdbParams(keywords, values, 1));
  if (connection->conn == nullptr || PQstatus(connection->conn) != CONNECTION_OK) {
    const std::string why =
        connection->conn != nullptr ? OneLine(PQerrorMessage(connection->conn)) : std::string("out of memory");
    {
      std::lock_guard lock(poolGate_);
      nextConnect_ = std::max(nextConnect_, std::chrono::steady_clock::now() + kReconnectPause);
    }
    throw std::runtime_error("cannot reach the registry " + RedactedRegistryAddress(address_) + ": " + why);
  }
  PQsetNoticeProcessor(
      connection->conn, [](void*, const char*) {}, nullptr);  // "relation exists, skipping"
  return connection;
}

std::runtime_error PostgresRegistry::Unreachable() const {
  return std::runtime_error("the registry " + RedactedRegistryAddress(address_) + " is unreachable");
}

std::unique_ptr<PostgresRegistry::Connection> PostgresRegistry::Checkout() {
  KeepNode();  // no call is made for a node whose name this relay no longer holds
  {
    std::unique_lock lock(poolGate_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        if (IsSoundAndIdle(*connection)) return connection;
        --open_;
      }
      if (open_ < maxConnections_) break;
      givenBack_.wait(lock);
    }
    if (std::chrono::steady_clock::now() < nextConnect_) throw Unreachable();
    ++open_;
  }
  try {
    return Open("quorvel-relay");
  } catch (...) {
    std::lock_guard lock(poolGate_);
    --open_;
    givenBack_.notify_one();
    throw;
  }
}

void PostgresRegistry::GiveBack(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(poolGate_);
  if (connection->conn != nullptr && PQstatus(connection->conn) == CONNECTION_OK) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  givenBack_.notify_one();
}

void PostgresRegistry::Lose(Connection& connection, std::chrono::seconds pause) {
  PQfinish(connection.conn);
  connection.conn = nullptr;
  connection.prepared.clear();  // prepared statements belong to a connection
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(poolGate_);
    nextConnect_ = std::max(nextConnect_, std::chrono::steady_clock::now() + pause);
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  // closed outside the lock
}

PostgresRegistry::Result PostgresRegistry::AwaitResult(Connection& connection) {
  pg_conn* const conn = connection.conn;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  Result last(nullptr);
  for (;;) {
    while (PQisBusy(conn) == 1) {
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{PQsocket(conn), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        Lose(connection, kUnansweredPause);
        throw std::runtime_error("the registry " + RedactedRegistryAddress(address_) + " did not answer within " +
                                 std::to_string(kAnswerTimeout.count()) + " s");
      }
      if (ready < 0 || PQconsumeInput(conn) != 1) break;  // the failure is in the next result
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) return last;
    // Of several statements, the last result tells, as with PQexec; after an error no further one comes.
    last = Result(next);
  }
}

PostgresRegistry::Result PostgresRegistry::Query(const char* sql, std::initializer_list<std::string> params) {
  if (tTransaction.registry == this) return QueryOn(*tTransaction.connection, sql, params);
  Lease lease(*this);
  return QueryOn(lease.Get(), sql, params);
}

PostgresRegistry::Result PostgresRegistry::QueryOn(Connection& connection, const char* sql,
                                                   std::initializer_list<std::string> params) {
  pg_conn* const conn = connection.conn;
  if (conn == nullptr) throw Unreachable();
  std::vector<const char*> values;
  for (const auto& param : params) values.push_back(param.c_str());
  // Without values, the text may hold several statements (a migration). Values are always bound, never spliced,
  // and a statement with values is prepared once per connection: a hello then costs no parsing and planning.
  // Every answer is awaited with a time limit: a database that stops answering must not hold the relay.
  auto fail = [&](const Result& result) {
    const std::string why =
        OneLine(result.Raw() != nullptr ? PQresultErrorMessage(result.Raw()) : PQerrorMessage(conn));
    if (PQstatus(conn) != CONNECTION_OK) Lose(connection, kReconnectPause);
    throw std::runtime_error("the registry " + RedactedRegistryAddress(address_) + ": " + why);
  };
  auto succeeded = [](const Result& result) {
    const ExecStatusType status = PQresultStatus(result.Raw());
    return result.Raw() != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
  };
  if (values.empty()) {
    if (PQsendQuery(conn, sql) != 1) fail(Result(nullptr));
    Result result = AwaitResult(connection);
    if (!succeeded(result)) fail(result);
    return result;
  }
  auto& prepared = connection.prepared;
  auto [named, fresh] = prepared.try_emplace(sql, "q" + std::to_string(prepared.size()));
  const std::string name = named->second;
  if (fresh) {
    if (PQsendPrepare(conn, name.c_str(), sql, static_cast<int>(values.size()), nullptr) != 1) {
      prepared.erase(named);
      fail(Result(nullptr));
    }
    Result made = AwaitResult(connection);
    if (!succeeded(made)) {
      prepared.erase(sql);
      fail(made);
    }
  }
  if (PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0) !=
      1) {
    fail(Result(nullptr));
  }
  Result result = AwaitResult(connection);
  if (!succeeded(result)) fail(result);
  return result;
}

template <typename F>
auto PostgresRegistry::InTransaction(F work) {
  Lease lease(*this);
  const TransactionScope scope(this, &lease.Get());
  Query("BEGIN", {});
  try {
    auto outcome = work();
    Query("COMMIT", {});
    return outcome;
  } catch (...) {
    if (lease.Get().conn != nullptr && PQstatus(lease.Get().conn) == CONNECTION_OK) {
      try {
        Query("ROLLBACK", {});
      } catch (const std::runtime_error&) {
        // The first failure is the one to report; a connection that cannot roll back is dropped by now.
      }
    }
    throw;
  }
}

void PostgresRegistry::Migrate() {
  InTransaction([this] {
    // Two relays starting at once: the second waits here and then finds the schema up to date.
    Query("SELECT pg_advisory_xact_lock(hashtext('quorvel-schema'))", {});
    Query("CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)", {});
    Result current = Query("SELECT max(version) FROM quorvel_schema", {});
    const int version = current.IsNull(0, 0) ? 0 : static_cast<int>(current.Int(0, 0));
    if (version > kSchemaVersion) {
      throw std::runtime_error("the registry " + RedactedRegistryAddress(address_) + " has schema version " +
                               std::to_string(version) + ", written by a newer quorvel-relay (this one knows up to " +
                               std::to_string(kSchemaVersion) + ")");
    }
    for (int next = version + 1; next <= kSchemaVersion; ++next) Query(kMigrations[next - 1], {});
    if (version == 0) {
      Query("INSERT INTO quorvel_schema (version) VALUES ($1)", {std::to_string(kSchemaVersion)});
    } else if (version < kSchemaVersion) {
      Query("UPDATE quorvel_schema SET version = $1", {std::to_string(kSchemaVersion)});
    }
    AddColumns();
    return 0;
  });
}

void PostgresRegistry::AddColumns() {
  for (const AddedColumn& added : kAddedColumns) {
    // Looked at first: ALTER TABLE locks the table against every relay's admissions even when it has nothing to do.
    const bool present =
        Query("SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass($1) AND attname = $2 AND NOT attisdropped",
              {added.table, added.column})
            .Rows() > 0;
    if (present) continue;
    Query(("ALTER TABLE " + std::string(added.table) + " ADD COLUMN IF NOT EXISTS " + added.column + " " +
           added.definition)
              .c_str(),
          {});
  }
}

std::int64_t PostgresRegistry::Now() const { return registry_detail::Seconds(clock_()); }

std::int64_t PostgresRegistry::LapsedBefore() const { return registry_detail::LapsedBefore(Now(), limits_); }

bool PostgresRegistry::Knows(const protocol::DeviceId& id) {
  return Query("SELECT 1 FROM quorvel_devices WHERE id = $1", {id.ToString()}).Rows() > 0;
}

int PostgresRegistry::DeviceCount() {
  return static_cast<int>(Query("SELECT count(*) FROM quorvel_devices", {}).Int(0, 0));
}

int PostgresRegistry::ReservationCount() {
  return static_cast<int>(
      Query(("SELECT count(*) FROM quorvel_reservations r WHERE node = $1 AND " + Holds("r", 2, 3)).c_str(),
            {node_, ToText(LapsedBefore()), ToText(Now())})
          .Int(0, 0));
}

std::optional<std::uint16_t> PostgresRegistry::ReservedPort(const protocol::DeviceId& id) {
  Result found =
      Query(("SELECT port FROM quorvel_reservations r WHERE node = $1 AND id = $2 AND " + Holds("r", 3, 4)).c_str(),
            {node_, id.ToString(), ToText(LapsedBefore()), ToText(Now())});
  if (found.Rows() == 0) return std::nullopt;
  return static_cast<std::uint16_t>(found.Int(0, 0));
}

void PostgresRegistry::Touch(const std::vector<std::string>& idsHex) {
  if (idsHex.empty()) return;
  // Ids are hexadecimal digits: as an array literal they need no quoting.
  std::string array = "{";
  for (const auto& idHex : idsHex) array += (array.size() > 1 ? "," : "") + idHex;
  array += "}";
  Query("UPDATE quorvel_reservations SET last_seen = $1 WHERE node = $2 AND id = ANY ($3::text[]) AND last_seen < $4",
        {ToText(Now()), node_, array, ToText(registry_detail::StaleBefore(Now()))});
}

void PostgresRegistry::ConfirmReservation(const std::string& idHex) {
  Query("UPDATE quorvel_reservations SET provisional_until = 0 WHERE node = $1 AND id = $2 AND provisional_until <> 0",
        {node_, idHex});
}

void PostgresRegistry::SetOnline(const std::string& idHex, bool online) {
  // A relay setting a mark is running: one statement says both.
  Query(
      "WITH alive AS (INSERT INTO quorvel_nodes (node, alive_at) VALUES ($2, $4) "
      "                ON CONFLICT (node) DO UPDATE SET alive_at = EXCLUDED.alive_at) "
      "UPDATE quorvel_reservations SET online = $1 WHERE node = $2 AND id = $3",
      {online ? "true" : "false", node_, idHex, ToText(Now())});
}

void PostgresRegistry::ClearOnline() {
  Query("UPDATE quorvel_reservations SET online = false WHERE node = $1 AND online", {node_});
  MarkAlive();
}

void PostgresRegistry::MarkAlive() {
  Query(
      "INSERT INTO quorvel_nodes (node, alive_at) VALUES ($1, $2) "
      "ON CONFLICT (node) DO UPDATE SET alive_at = EXCLUDED.alive_at",
      {node_, ToText(Now())});
}

std::int64_t PostgresRegistry::AliveSince() const { return Now() - kNodeSilence.count(); }

PostgresRegistry::Connection& PostgresRegistry::Session() {
  if (session_ != nullptr && IsSoundAndIdle(*session_)) return *session_;
  session_.reset();  // its locks went with it
  const auto now = std::chrono::steady_clock::now();
  // Every call asks for the session: while another relay holds the name, it is asked again only now and then.
  if (now < claimRefusedUntil_) throw NodeInUseError(claimRefused_);
  {
    std::lock_guard lock(poolGate_);
    if (now < nextConnect_) throw Unreachable();
  }
  auto session = Open(("quorvel-relay node " + node_).c_str());
  if (claimed_ && !QueryOn(*session, kClaimNode.c_str(), {node_}).Bool(0, 0)) {
    const std::string holder = QueryOn(*session, kNodeHolder.c_str(), {node_}).Text(0, 0);
    claimRefused_ = "the node name " + node_ + " is in use: another relay holds it in the registry " +
                    RedactedRegistryAddress(address_) +
                    (holder.empty() ? std::string() : " (its database connection is server process " + holder + ")") +
                    "; stop that relay, or give this one a name of its own";
    claimRefusedUntil_ = now + kReconnectPause;
    throw NodeInUseError(claimRefused_);
  }
  if (covering_) QueryOn(*session, kTakeCover.c_str(), {node_});
  session_ = std::move(session);
  return *session_;
}

void PostgresRegistry::ClaimNode(std::chrono::milliseconds wait) {
  if (node_.empty()) throw std::invalid_argument("only a relay with a node name claims it");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::lock_guard lock(sessionGate_);
  claimed_ = true;
  for (;;) {
    try {
      claimRefusedUntil_ = {};  // asked again at once
      Session();
      return;
    } catch (const NodeInUseError&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
    // A relay that ended a moment ago lets go of the name as its server process ends.
    std::this_thread::sleep_for(kClaimRetryPause);
  }
}

void PostgresRegistry::KeepNode() {
  if (!claimed_) return;
  std::lock_guard lock(sessionGate_);
  Session();
}

void PostgresRegistry::CoverUnwrittenMarks(bool cover) {
  if (!CoversUnwrittenMarks()) return;
  std::lock_guard lock(sessionGate_);
  const bool reopen = session_ == nullptr || !IsSoundAndIdle(*session_);
  if (reopen) {
    covering_ = cover;  // what the new session takes, now or at its next opening
    Session();
    return;
  }
  if (covering_ == cover) return;
  QueryOn(*session_, (cover ? kTakeCover : kDropCover).c_str(), {node_});
  covering_ = cover;
}

std::vector<DeviceRecord> PostgresRegistry::Devices() {
  Result rows = Query((std::string(kRecordQuery) + "ORDER BY COALESCE(mine.port, 0), d.id").c_str(),
                      {node_, ToText(AliveSince())});
  std::vector<DeviceRecord> records;
  for (int row = 0; row < rows.Rows(); ++row) records.push_back(RecordOf(rows, row));
  return records;
}

std::optional<DeviceRecord> PostgresRegistry::Find(const protocol::DeviceId& id) {
  Result rows =
      Query((std::string(kRecordQuery) + "WHERE d.id = $3").c_str(), {node_, ToText(AliveSince()), id.ToString()});
  if (rows.Rows() == 0) return std::nullopt;
  return RecordOf(rows, 0);
}

bool PostgresRegistry::SetBanned(const protocol::DeviceId& id, bool banned) {
  return Query("UPDATE quorvel_devices SET banned = $1 WHERE id = $2", {banned ? "true" : "false", id.ToString()})
             .Changed() > 0;
}

std::set<std::string> PostgresRegistry::BannedIds() {
  Result rows = Query("SELECT id FROM quorvel_devices WHERE banned", {});
  std::set<std::string> ids;
  for (int row = 0; row < rows.Rows(); ++row) ids.insert(rows.Text(row, 0));
  return ids;
}

ForgetOutcome PostgresRegistry::Forget(const protocol::DeviceId& id) {
  // One statement: a device that comes online on any relay meanwhile is never deleted under it. The marks of a
  // relay that stopped saying it runs (killed) do not hold the device; a relay with marks it has not written yet
  // holds every device with a port on it.
  const std::string statement = std::string(
                                    "DELETE FROM quorvel_devices d WHERE d.id = $1 AND NOT EXISTS "
                                    "(SELECT 1 FROM quorvel_reservations r WHERE r.id = d.id AND ((r.online"
                                    " AND r.node IN (SELECT n.node FROM quorvel_nodes n WHERE n.alive_at >= $2)) OR ") +
                                kCoveredNode + "))";
  const int deleted = Query(statement.c_str(), {id.ToString(), ToText(AliveSince())}).Changed();
  if (deleted > 0) return ForgetOutcome::Forgotten;
  return Knows(id) ? ForgetOutcome::Online : ForgetOutcome::Unknown;
}

// The rows an admission of one device reads and writes at this relay: its reservation, and the others'.
class PostgresRegistry::DeviceRows final : public registry_detail::ReservationRows {
 public:
  DeviceRows(PostgresRegistry& registry, const std::string& idHex) : registry_(registry), idHex_(idHex) {}

  int HoldingCount() override { return registry_.ReservationCount(); }

  std::set<std::uint16_t> PortsHeldByOthers() override {
    Result rows = registry_.Query(
        ("SELECT port FROM quorvel_reservations r WHERE node = $1 AND id <> $2 AND " + Holds("r", 3, 4)).c_str(),
        {registry_.node_, idHex_, ToText(registry_.LapsedBefore()), ToText(registry_.Now())});
    std::set<std::uint16_t> held;
    for (int row = 0; row < rows.Rows(); ++row) held.insert(static_cast<std::uint16_t>(rows.Int(row, 0)));
    return held;
  }

  bool HeldByOther(std::uint16_t port) override { return PortsHeldByOthers().contains(port); }
  void Insert(std::uint16_t port, std::int64_t provisionalUntil) override { Record(port, provisionalUntil); }
  void Move(std::uint16_t port) override { Record(port, 0); }
  void KeepAsOwn(std::uint16_t port) override { Record(port, 0); }

 private:
  void Record(std::uint16_t port, std::int64_t provisionalUntil) {
    registry_.Query(
        "INSERT INTO quorvel_reservations (node, id, port, last_seen, provisional_until) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (node, id) DO UPDATE SET port = excluded.port, last_seen = excluded.last_seen, "
        "provisional_until = excluded.provisional_until",
        {registry_.node_, idHex_, std::to_string(port), ToText(registry_.Now()), ToText(provisionalUntil)});
  }

  PostgresRegistry& registry_;
  const std::string& idHex_;
};

namespace {

bool SameHex(const std::string& a, const std::string& b) {
  return protocol::ConstantTimeEquals(protocol::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                      protocol::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace

std::optional<Admission> PostgresRegistry::AdmitKnownAtOnce(const std::string& idHex, const std::string& secretHex,
                                                            const PortIsFree& portIsFree) {
  // Most hellos come from devices that hold a reservation here that nobody else holds: one query decides them,
  // outside a transaction, since nothing is written. Anything else takes the whole way under the node's lock.
  static const std::string query =
      "SELECT encode(d.secret_sha256, 'hex'), d.banned, r.port, r.last_seen, EXISTS (SELECT 1 FROM "
      "quorvel_reservations o WHERE o.node = $2 AND o.port = r.port AND o.id <> d.id AND " +
      Holds("o", 3, 4) +
      "), r.provisional_until "
      "FROM quorvel_devices d LEFT JOIN quorvel_reservations r ON r.node = $2 AND r.id = d.id WHERE d.id = $1";
  Result row = Query(query.c_str(), {idHex, node_, ToText(LapsedBefore()), ToText(Now())});
  if (row.Rows() == 0) return std::nullopt;
  if (auto refused = registry_detail::IdentityRefusal(SameHex(row.Text(0, 0), secretHex), row.Bool(0, 1))) {
    return refused;
  }
  if (row.IsNull(0, 2)) return std::nullopt;  // no reservation here yet
  // A provisional reservation whose time is up takes the whole way; one that holds becomes the device's own as it
  // comes back, written apart (cameBack).
  const registry_detail::Reservation reservation{static_cast<std::uint16_t>(row.Int(0, 2)), row.Int(0, 3),
                                                 row.IsNull(0, 5) ? 0 : row.Int(0, 5)};
  DeviceRows rows(*this, idHex);
  registry_detail::PortAdmission ports(limits_, Now(), rows, portIsFree);
  if (!ports.DecidesByReading(reservation) || row.Bool(0, 4)) return std::nullopt;
  return ports.ComeBack(reservation);
}

Admission PostgresRegistry::Admit(const protocol::DeviceId& id, protocol::ByteView secret,
                                  const PortIsFree& portIsFree) {
  const std::string idHex = id.ToString();
  const std::string secretHex = protocol::ToHex(registry_detail::Sha256(secret));
  if (auto decided = AdmitKnownAtOnce(idHex, secretHex, portIsFree)) return *decided;
  return InTransaction([&] {
    // One admission of this relay at a time, fleet-wide: the ports it hands out are decided under this lock.
    Query("SELECT pg_advisory_xact_lock(hashtext('quorvel-node:' || $1))", {node_});
    return AdmitInTransaction(idHex, secretHex, portIsFree);
  });
}

Admission PostgresRegistry::AdmitInTransaction(const std::string& idHex, const std::string& secretHex,
                                               const PortIsFree& portIsFree) {
  auto identity = [&] {
    return Query("SELECT encode(secret_sha256, 'hex'), banned FROM quorvel_devices WHERE id = $1", {idHex});
  };
  auto refusal = [&](const Result& row) {
    return registry_detail::IdentityRefusal(SameHex(row.Text(0, 0), secretHex), row.Bool(0, 1));
  };
  DeviceRows rows(*this, idHex);
  registry_detail::PortAdmission ports(limits_, Now(), rows, portIsFree);
  Result known = identity();
  if (known.Rows() > 0) {
    if (auto refused = refusal(known)) return *refused;
    return AdmitKnownHere(idHex, ports);
  }
  // New to the fleet: it needs a port here before its identity is recorded, as on a relay of its own.
  if (auto refused = ports.RefusalOfReservation()) return *refused;
  // Another relay may be registering the same id at this moment: the insert waits for it, and then the id is
  // read again and its secret decides.
  Query(
      "INSERT INTO quorvel_devices (id, secret_sha256, first_seen) VALUES ($1, decode($2, 'hex'), $3) "
      "ON CONFLICT (id) DO NOTHING",
      {idHex, secretHex, ToText(Now())});
  Result registered = identity();
  if (registered.Rows() == 0) return Admission{AdmitOutcome::IdentityConflict};
  if (auto refused = refusal(registered)) return *refused;
  return ports.Reserve();
}

Admission PostgresRegistry::AdmitKnownHere(const std::string& idHex, registry_detail::PortAdmission& ports) {
  Result mine = Query("SELECT port, last_seen, provisional_until FROM quorvel_reservations WHERE node = $1 AND id = $2",
                      {node_, idHex});
  // A device's first reservation at this relay is provisional, whether the fleet knew it or not: an id registered
  // at one relay must not hold ports at every other for good by a single hello at each. One it comes back to is
  // its own.
  if (mine.Rows() == 0) return ports.Reserve();
  return ports.Readmit({static_cast<std::uint16_t>(mine.Int(0, 0)), mine.Int(0, 1), mine.Int(0, 2)});
}

}  // namespace quorvel::relay
