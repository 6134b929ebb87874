#pragma once
// What a test does to a fleet's database from the side: a connection of its own, as an operator's psql would
// be, and a frozen server process behind the relay's connection.
#include <libpq-fe.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::relay::testing {

// A connection of the test's own to a database, as an operator's psql would be.
class SqlSession {
 public:
  explicit SqlSession(const std::string& database) : conn_(PQconnectdb(database.c_str())) {}
  ~SqlSession() { PQfinish(conn_); }
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  // The first value of the last statement's result ("" for none); empty optional when a statement failed.
  std::optional<std::string> Run(const char* statements) {
    PGresult* result = PQexec(conn_, statements);
    const ExecStatusType status = PQresultStatus(result);
    std::optional<std::string> value;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    }
    PQclear(result);
    return value;
  }

 private:
  pg_conn* conn_;
};

// The server processes behind the relay's registry connections to `database`, stopped while this lives: a
// database that hangs with its connections open, as a hung machine or a lost network leaves them. Thawed however
// the test ends, since the cluster's shutdown waits for every server process.
class FrozenRegistryBackend {
 public:
  explicit FrozenRegistryBackend(const std::string& database) {
    SqlSession look(database);
    const auto backends = look.Run(
        "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE application_name = 'quorvel-relay'"
        " AND datname = current_database()");
    std::stringstream list(backends.value_or(""));
    for (std::string pid; std::getline(list, pid, ',');) {
      if (!pid.empty() && ::kill(std::stoi(pid), SIGSTOP) == 0) pids_.push_back(std::stoi(pid));
    }
  }
  ~FrozenRegistryBackend() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  FrozenRegistryBackend(const FrozenRegistryBackend&) = delete;
  FrozenRegistryBackend& operator=(const FrozenRegistryBackend&) = delete;
  bool Frozen() const { return !pids_.empty(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace quorvel::relay::testing
