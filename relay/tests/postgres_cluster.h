#pragma once
// A throwaway PostgreSQL cluster from Debian's server package: initdb and pg_ctl into a fresh temporary directory,
// listening only on a Unix socket in that directory, stopped and removed when the object goes (a failing test
// included). initdb refuses root, so under root the cluster runs as the unprivileged user nobody.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::relay::testing {

class PostgresCluster {
 public:
  PostgresCluster() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (::geteuid() == 0) {
      // nobody's cluster in root's temporary directory: the directory becomes nobody's.
      if (::chown(dir_.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot hand the cluster to nobody");
    }
    try {
      Run({Tool("initdb"), "-D", Data(), "-U", "quorvel", "--auth=trust", "-E", "UTF8", "--no-sync", "--no-locale"},
          "initdb");
      Start();
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~PostgresCluster() {
    Stop();
    Remove();
  }
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // What libpq takes to reach the cluster's database "postgres" as its superuser.
  std::string Address() const { return "postgresql:///postgres?host=" + dir_.string() + "&user=quorvel"; }
  // A second database in the cluster, made fresh: for tests that need one registry each.
  std::string CreateDatabase(const std::string& name) {
    Run({Tool("createdb"), "-h", dir_.string(), "-U", "quorvel", name}, "createdb");
    return "postgresql:///" + name + "?host=" + dir_.string() + "&user=quorvel";
  }
  // Stops the server at once, as a crash or a lost machine would; Start brings it back on the same data.
  void Stop() {
    if (!started_) return;
    started_ = false;
    try {
      Run({Tool("pg_ctl"), "-D", Data(), "-m", "immediate", "-w", "stop"}, "pg_ctl stop");
    } catch (const std::exception&) {
      // removed with its directory all the same
    }
  }
  void Start() {
    // Durability is no concern of a test's cluster: no waits for the disk.
    Run({Tool("pg_ctl"), "-D", Data(), "-l", (dir_ / "server.log").string(), "-w", "-t", "60", "-o",
         "-c listen_addresses='' -k " + dir_.string() + " -c fsync=off -c full_page_writes=off -c max_connections=60",
         "start"},
        "pg_ctl start");
    started_ = true;
  }

  // The directory of Debian's server programs (initdb, pg_ctl).
  static std::filesystem::path BinDir() { return QUORVEL_PG_BINDIR; }

 private:
  static constexpr uid_t kNobody = 65534;

  static std::string Tool(const char* name) { return (BinDir() / name).string(); }
  std::string Data() const { return (dir_ / "data").string(); }

  // Runs a server program (as nobody under root) and waits for it; its output goes to a file that a failure
  // shows.
  void Run(std::vector<std::string> args, const char* what) const {
    if (::geteuid() == 0) args.insert(args.begin(), {"/sbin/runuser", "-u", "nobody", "--"});
    const std::string output = (dir_ / "tool.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string(what) + ": cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(output);
      std::stringstream text;
      text << in.rdbuf();
      throw std::runtime_error(std::string(what) + " failed: " + text.str());
    }
  }

  void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace quorvel::relay::testing
