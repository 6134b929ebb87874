/*
 * Builds the loopback paths the benchmarks measure and the helpers that drive and observe them.
 * Bytes from SendToSink or a ConnectLocal socket reach SinkEchoService directly, through a pair of
 * stunnel processes, or through a relay and a DeviceTunnel. Constructors return only once their
 * listener accepts or their tunnel is online, so callers can connect straight away. Destructors
 * stop what was started, wait for it to end, and then remove any temporary directory. /proc
 * supplies the memory and CPU figures.
 */
#include "tunnel_paths.h"

#include <algorithm>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <openssl/ssl.h>

#include "quorvel/testing/certificates.h"

extern char** environ;

namespace quorvel::bench {

using asio::ip::tcp;

// mkdtemp replaces the X's in place, so pattern holds the real name afterwards. The caller owns
// the directory and has to remove it.
std::filesystem::path TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The acceptor closes on return, leaving the port for the caller or a child process to bind.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Tries about 5 seconds in all (500 times, 10 ms apart), with a new socket each time. A successful
// try is a real connection that closes at once, so the listener sees one empty client.
void WaitForListener(std::uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

// Gives 0 when the process is gone or its status has no VmRSS line.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself contain spaces or parentheses, so the split starts
  // after the last ')'. From "42 (a b) S 1 ..." the stream begins at "S".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // state is field 3, utime field 14
  std::string field;
  // Skips the 11 fields 3 to 13, which leaves utime and stime next. Both are in clock ticks: at
  // 100 ticks per second, 200 and 50 give 2.5 seconds.
  for (int i = 3; i < 14; ++i) fields >> field;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<int> FirstCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  // Goes by the affinity mask, not by number: with processors 2, 3 and 6 allowed, a count of 2
  // gives 2 and 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

// sched_setaffinity acts on a single thread, hence the walk over the process's task directory.
void PinProcess(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  // A thread that ends meanwhile is no longer there to pin.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

tcp::socket ConnectLocal(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // Keeps small writes from waiting for earlier ones to be acknowledged, which would distort the
  // round-trip times.
  s.set_option(tcp::no_delay(true));
  return s;
}

void SendToSink(std::uint16_t port, std::uint64_t bytes) {
  asio::io_context io;
  auto s = ConnectLocal(io, port);
  unsigned char header[9] = {'S'};
  // Most significant byte first, as the service reads it: for 1 GiB (0x40000000) only header[5] is
  // non-zero, 0x40.
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
  asio::write(s, asio::buffer(header));
  std::vector<char> chunk(65536, 'q');
  // Sends whole chunks, so the total is rounded up to a multiple of 65536: 100,000 bytes become
  // 131,072. The service answers after the announced count and discards the rest.
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  char ack;
  // Waiting for the answer makes a caller's timing cover delivery to the service, not just the
  // copy into socket buffers.
  asio::read(s, asio::buffer(&ack, 1));
}

SinkEchoService::SinkEchoService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
  // All socket calls here block, so io_ is never run; this thread accepts and each connection gets
  // a thread of its own.
  threads_.emplace_back([this] {
    for (;;) {
      tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      std::thread([s = std::move(socket)]() mutable {
        std::error_code e;
        char mode = 0;
        asio::read(s, asio::buffer(&mode, 1), e);
        std::vector<char> buffer(65536);
        if (mode == 'S') {
          unsigned char size[8];
          asio::read(s, asio::buffer(size), e);
          std::uint64_t left = 0;
          for (unsigned char b : size) left = left << 8 | b;
          // A short header sets e, which skips this loop and the one below.
          while (!e && left > 0)
            left -= s.read_some(asio::buffer(buffer.data(), std::min<std::uint64_t>(left, buffer.size())), e);
          asio::write(s, asio::buffer("k", 1), e);
        }
        // Echoes in mode 'E'; after 'S' it swallows surplus bytes until the peer closes. A
        // connection that closed without a mode byte never enters it.
        while (!e) {
          std::size_t n = s.read_some(asio::buffer(buffer), e);
          if (!e && mode == 'E') asio::write(s, asio::buffer(buffer.data(), n), e);
        }
      }).detach();
    }
  });
}

// The shutdown wakes the accept call the thread is blocked in; its error ends the loop, so the
// join can finish.
SinkEchoService::~SinkEchoService() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  std::error_code ignored;
  acceptor_.close(ignored);
  for (auto& t : threads_) t.join();
}

namespace {

// Polls for about 10 seconds. The state is kept in a local because get_if returns a pointer into
// it.
std::uint16_t WaitOnline(core::TunnelClient& client) {
  for (int i = 0; i < 1000; ++i) {
    core::TunnelState state = client.State();
    if (auto* online = std::get_if<core::TunnelOnline>(&state)) return static_cast<std::uint16_t>(online->port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the tunnel did not come online");
}

}  // namespace

LocalRelay::LocalRelay() : stateDir_(TempDir("bench-relay")) {
  relay::RelayOptions options;
  options.listenHost = "127.0.0.1";
  options.listenPort = 0;
  options.publicBind = "127.0.0.1";
  options.portFirst = FreePort();
  options.portLast = static_cast<std::uint16_t>(options.portFirst + 20);
  options.stateDir = stateDir_;
  options.maxPendingStreamsPerDevice = 4096;
  options.maxConnectionsPerAddress = 4096;
  options.maxRemoteClientsPerAddress = 4096;
  options.maxPendingStreamsPerAddress = 4096;
  options.maxUnauthenticatedPerAddress = 4097;
  certificate_ = relay::LoadOrCreateCertificate(stateDir_, options.publicHost);
  tls_ = relay::MakeServerContext(certificate_);
  registry_ = std::make_unique<relay::SqliteRegistry>(stateDir_ / "relay.db", options.portFirst, options.portLast, 10);
  relay_ = std::make_unique<relay::RelayServer>(threads_, options, *tls_, *registry_, std::clog);
  relay_->Start();
  // Port 0 was requested, so the real port is known only after Start.
  endpoint_ = {"127.0.0.1", relay_->LocalEndpoint().port(), certificate_.pin};
  thread_ = std::thread([this] { threads_.Run([this] { return relay_->Drained(); }); });
}

LocalRelay::~LocalRelay() {
  relay_->Stop();
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(stateDir_, ignored);
}

RelayProcess::RelayProcess(const std::vector<std::string>& extraArguments) : stateDir_(TempDir("bench-relay")) {
  const std::uint16_t listen = FreePort();
  std::vector<std::string> arguments = {QUORVEL_RELAY_EXE, "--listen",  "127.0.0.1:" + std::to_string(listen),
                                        "--public-bind",   "127.0.0.1", "--state-dir",
                                        stateDir_.string()};
  // A range given by the caller replaces the default, for example 40000-40020.
  if (std::find(extraArguments.begin(), extraArguments.end(), "--port-range") == extraArguments.end()) {
    const std::uint16_t first = FreePort();
    arguments.insert(arguments.end(), {"--port-range", std::to_string(first) + "-" + std::to_string(first + 20)});
  }
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid_, QUORVEL_RELAY_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start ") + QUORVEL_RELAY_EXE);
  // The pin is read only after the relay accepts connections, so this relies on relay.pin being
  // written by then.
  WaitForListener(listen);
  std::string pin;
  std::ifstream(stateDir_ / "relay.pin") >> pin;
  endpoint_ = {"127.0.0.1", listen, pin};
}

// Waits for the process to end before deleting the state directory it uses.
RelayProcess::~RelayProcess() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(stateDir_, ignored);
}

DeviceTunnel::DeviceTunnel(core::RelayEndpoint relay, std::uint16_t servicePort, int threads) {
  client_ =
      std::make_unique<core::TunnelClient>(std::move(relay), protocol::DeviceIdentity::Create(), "bench", servicePort);
  // Spawned before the threads start, since run() returns at once without work. The strand keeps
  // the coroutine's steps from overlapping when several threads run io_. Its exception is dropped,
  // so a failed tunnel shows up as a timeout in WaitOnline.
  asio::co_spawn(asio::make_strand(io_), client_->RunAsync(stop_.get_token()), [](std::exception_ptr) {});
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  publicPort_ = WaitOnline(*client_);
}

DeviceTunnel::~DeviceTunnel() {
  // The threads leave run() only when the client's work has finished, so the stop request must
  // precede the joins.
  stop_.request_stop();
  for (auto& t : threads_) t.join();
}

StunnelPath::StunnelPath(std::uint16_t servicePort) : dir_(TempDir("bench-stunnel")) {
  auto key = testing::GenerateKey();
  auto certificate = testing::SelfSigned(key.get(), "127.0.0.1");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // stunnel starts.
  std::ofstream(dir_ / "server.pem") << testing::ToPem(certificate.get()) << testing::ToPem(key.get());
  clientPort_ = FreePort();
  std::uint16_t tlsPort = FreePort();
  // Staying in the foreground keeps stunnel under the pid that was spawned, which the destructor
  // signals and CpuSeconds reads.
  std::ofstream(dir_ / "server.conf") << "foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
                                      << "output = " << (dir_ / "server.log").string() << "\n"
                                      << "[server]\naccept = 127.0.0.1:" << tlsPort
                                      << "\nconnect = 127.0.0.1:" << servicePort
                                      << "\ncert = " << (dir_ / "server.pem").string()
                                      << "\nsslVersion = TLSv1.3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  std::ofstream(dir_ / "client.conf") << "foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
                                      << "output = " << (dir_ / "client.log").string() << "\n"
                                      << "[client]\nclient = yes\naccept = 127.0.0.1:" << clientPort_
                                      << "\nconnect = 127.0.0.1:" << tlsPort
                                      << "\nsslVersion = TLSv1.3\nverifyPeer = no\nverifyChain = no\n"
                                      << "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  // The order matters: ServerPid takes the first entry of processes_ and ClientPid the last.
  for (const char* conf : {"server.conf", "client.conf"}) {
    std::string path = (dir_ / conf).string();
    char* argv[] = {const_cast<char*>("stunnel4"), path.data(), nullptr};
    // What stunnel says on its standard error (at its start and its end) goes to its log, not between the
    // benchmark's own lines.
    const std::string log = (dir_ / (std::string(conf) + ".stderr")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "stunnel4", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start stunnel4 (./dev deps installs it)");
    processes_.push_back(pid);
  }
  WaitForListener(tlsPort);
  WaitForListener(clientPort_);
}

StunnelPath::~StunnelPath() {
  for (pid_t pid : processes_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quorvel::bench
