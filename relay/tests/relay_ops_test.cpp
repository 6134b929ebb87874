// The operator's commands of quorvel-relay (devices, ban, unban, forget) as an operator runs them: the real
// executable on a real registry, most of them while a relay serves devices from the same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "quorvel/protocol/bytes.h"
#include "raw_device.h"
#include "relay_process.h"
#include "temporary_directory.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using protocol::DeviceIdentity;

// Runs the operator commands as child processes and checks their exit codes and output against
// what a relay, or the registry file, shows afterwards. The earlier tests keep a RelayFixture
// serving RawDevice connections from the same state directory, so a command's effect on the relay
// is waited for, not expected at once. The later ones write relay.db themselves, through
// SqliteRegistry, plain SQLite or raw bytes, and mostly run commands with no relay beside them.
// TableRow and JsonEntry pick one device out of the two output forms, and tests assert an exit
// code before they rely on the text.
struct CommandResult {
  // Stays -1 for a command that was killed at the deadline, a value that no ended process can
  // give: those yield 0 to 255, or 128 plus a signal number.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs quorvel-relay with `args`, its output gathered in files; a command that has not ended in 30 s is killed.
CommandResult RunRelayCommand(const std::vector<std::string>& args) {
  // Removed with its files when the function returns, so both outputs are read into the result
  // before that.
  core::testing::TemporaryDirectory outputs;
  const std::string outFile = (outputs / "out").string(), errFile = (outputs / "err").string();
  std::vector<std::string> all = {QUORVEL_RELAY_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must not grow or change from here until the
  // spawn; the list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files instead of pipes: the loop below only waits and reads nothing, and a child that filled a
  // pipe would block until the deadline.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, and takes argv[0] as a path without
  // searching PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start quorvel-relay");
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int status = 0;
    // With WNOHANG this returns 0 while the child still runs, so only its own pid means that it
    // ended and was reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The shell's convention: an exit with 1 gives 1, a death by SIGKILL (9) gives 137.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Looked at only after waitpid, so a command that ended during the last sleep still counts as
    // ended. The blocking waitpid after the kill reaps the child, which would otherwise stay a
    // zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.exitCode = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Read only once the child is gone, so nothing is still being written; after a timeout this is
  // whatever it had printed until then.
  result.out = core::testing::ReadText(outFile);
  result.err = core::testing::ReadText(errFile);
  return result;
}

// Gives 64 hex digits for the 32-byte digest. One test searches the output for them, another puts
// them into an SQL blob literal.
std::string Sha256Hex(protocol::ByteView data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return protocol::ToHex(protocol::ByteView(digest, length));
}

std::string Lower(std::string text) {
  // Through unsigned char because std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The row of the plain `devices` table that starts with `idHex`, split at its blanks.
std::vector<std::string> TableRow(const std::string& table, const std::string& idHex) {
  // A data row splits into six words: id, port, first seen, last seen, online, banned. That works
  // because the times are written without a blank; the heading, with "FIRST SEEN", would give
  // more.
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches only at the very start of the line, so an id further along
    // does not count.
    if (line.rfind(idHex, 0) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    return row;
  }
  // Empty when no row matches; callers assert the size before they index.
  return {};
}

// The --json entry of `idHex`, or null.
nlohmann::json JsonEntry(const nlohmann::json& devices, const std::string& idHex) {
  for (const auto& device : devices) {
    if (device.at("id") == idHex) return device;
  }
  // A caller that goes straight on with .at() on this null gets an exception, which fails its test
  // instead of letting a missing device pass.
  return nullptr;
}

nlohmann::json DevicesJson(const std::filesystem::path& stateDir) {
  // Each call is a new process, so the result is what the registry held at that moment, not a view
  // that follows later changes.
  CommandResult listed = RunRelayCommand({"devices", "--json", "--state-dir", stateDir.string()});
  if (listed.exitCode != 0) throw std::runtime_error("devices --json failed: " + listed.err);
  return nlohmann::json::parse(listed.out);
}

// Polls `condition` every 50 ms until it holds or `limit` passes: each try may run a command.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep. The
  // limit is not exact: a try that has begun is never cut short.
  return condition();
}

bool Refuses(std::uint16_t port) {
  asio::io_context io;
  try {
    // The returned socket is dropped at once, which closes it, so a probe that gets through is a
    // real, short connection to the port. Every std::system_error counts as a refusal, whatever
    // its code.
    ConnectRemote(io, port);
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// Checks the form only, not whether the month or hour exists. The tests use regex_match, so the
// whole text must fit, with nothing before or after it.
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST(OperatorCommandsTest, DevicesListsEveryDeviceOnlineOrNotAndNeverASecret) {
  RelayFixture relay;
  RawDevice online(relay), offline(relay);
  const std::uint16_t onlinePort = online.HelloPort();
  const std::uint16_t offlinePort = offline.HelloPort();
  // Dropping the control connection takes this device offline, but the relay learns of it in its
  // own time; listing before the count has fallen to 1 could still show both online.
  offline.TakeControl().reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 1; }));
  const std::string onlineId = online.Identity().Id().ToString(), offlineId = offline.Identity().Id().ToString();

  CommandResult plain = RunRelayCommand({"devices", "--state-dir", relay.Options().stateDir.string()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("ID", 0), 0u) << plain.out;
  for (const char* column : {"PORT", "FIRST SEEN", "LAST SEEN", "ONLINE", "BANNED"}) {
    EXPECT_NE(plain.out.find(column), std::string::npos) << column;
  }
  const std::vector<std::string> onlineRow = TableRow(plain.out, onlineId), offlineRow = TableRow(plain.out, offlineId);
  ASSERT_EQ(onlineRow.size(), 6u) << plain.out;
  ASSERT_EQ(offlineRow.size(), 6u) << plain.out;
  // Compared with the ports the devices were told in their hellos, so the table must agree with
  // what the relay really handed out.
  EXPECT_EQ(onlineRow[1], std::to_string(onlinePort));
  EXPECT_EQ(offlineRow[1], std::to_string(offlinePort));
  for (const auto* row : {&onlineRow, &offlineRow}) {
    EXPECT_TRUE(std::regex_match((*row)[2], kIsoTime)) << (*row)[2];
    EXPECT_TRUE(std::regex_match((*row)[3], kIsoTime)) << (*row)[3];
    EXPECT_EQ((*row)[5], "no");
  }
  EXPECT_EQ(onlineRow[4], "yes");
  EXPECT_EQ(offlineRow[4], "no");
  EXPECT_NE(plain.out.find("2 devices, 1 online, 0 banned"), std::string::npos) << plain.out;

  CommandResult json = RunRelayCommand({"devices", "--json", "--state-dir", relay.Options().stateDir.string()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json devices = nlohmann::json::parse(json.out);
  ASSERT_TRUE(devices.is_array());
  ASSERT_EQ(devices.size(), 2u);
  // Looked up by id, so the test does not depend on the order in which the devices are listed.
  const nlohmann::json a = JsonEntry(devices, onlineId), b = JsonEntry(devices, offlineId);
  ASSERT_TRUE(a.is_object()) << json.out;
  ASSERT_TRUE(b.is_object()) << json.out;
  EXPECT_EQ(a.at("port"), onlinePort);
  EXPECT_EQ(b.at("port"), offlinePort);
  EXPECT_EQ(a.at("online"), true);
  EXPECT_EQ(b.at("online"), false);
  EXPECT_EQ(a.at("banned"), false);
  EXPECT_TRUE(std::regex_match(a.at("firstSeen").get<std::string>(), kIsoTime));
  EXPECT_TRUE(std::regex_match(b.at("lastSeen").get<std::string>(), kIsoTime));
  EXPECT_EQ(a.size(), 6u) << a.dump();  // nothing but the six fields

  // Neither the secret nor its SHA-256 may show, in either form or on either stream. Both sides
  // are lowered first, so hex printed in capitals would be found too.
  for (const auto* device : {&online, &offline}) {
    const std::string secret = Lower(protocol::ToHex(device->Identity().Secret()));
    const std::string hash = Lower(Sha256Hex(device->Identity().Secret()));
    for (const auto* output : {&plain, &json}) {
      const std::string text = Lower(output->out + output->err);
      EXPECT_EQ(text.find(secret), std::string::npos);
      EXPECT_EQ(text.find(hash), std::string::npos);
    }
  }
}

TEST(OperatorCommandsTest, ADeviceWhoseConnectionWasReplacedStaysOnline) {
  RelayFixture relay;
  RawDevice device(relay);
  // Greeted by hand and kept in its own variable, so that the test still holds this connection
  // after HelloPort has made the device's next one.
  auto earlier = device.Connect();
  const protocol::ProtocolMessage hello =
      protocol::Hello{protocol::wire::kProtocolVersion, device.Identity().Id(), device.Identity().Secret(), "raw"};
  device.Send(*earlier, hello);
  // The Welcome shows that the relay had taken this connection before the second one arrives;
  // without it the two hellos could be handled in either order.
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(device.Receive(*earlier)));
  device.HelloPort();  // a second control connection replaces the first
  bool closed = false;
  device.ReceiveUntilClosed(*earlier, 10s, closed);
  ASSERT_TRUE(closed);
  // The relay has to be done with the old connection before the mark is read: its end is the
  // moment that could wrongly clear the mark now owed to the newer one.
  ASSERT_TRUE(WaitUntil([&] { return relay.Log().find(" offline: replaced") != std::string::npos; })) << relay.Log();
  EXPECT_EQ(JsonEntry(DevicesJson(relay.Options().stateDir), device.Identity().Id().ToString()).at("online"), true);

  // The counterpart: when the connection in use goes, nothing is left and the mark must be
  // cleared.
  device.TakeControl().reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  EXPECT_EQ(JsonEntry(DevicesJson(relay.Options().stateDir), device.Identity().Id().ToString()).at("online"), false);
}

TEST(OperatorCommandsTest, ABanCutsOffARunningDeviceAndUnbanLetsItBackIn) {
  RelayOptions options = RelayFixture::Defaults();
  // Short, so that the running relay notices the ban soon; the shipped interval has a test of its
  // own below.
  options.banCheckInterval = 200ms;
  RelayFixture relay(options);
  RawDevice device(relay);
  const std::string id = device.Identity().Id().ToString();
  const std::uint16_t port = device.HelloPort();

  // A remote client with a relayed stream.
  asio::io_context io;
  asio::ip::tcp::socket remote = ConnectRemote(io, port);
  // The connection to the public port makes the relay send OpenStream on the control connection,
  // and its token ties the connection that Attach makes to this remote client.
  auto open = device.ReceiveSkippingPings();
  ASSERT_TRUE(std::holds_alternative<protocol::OpenStream>(open));
  auto stream = device.Attach(std::get<protocol::OpenStream>(open).token);
  asio::write(remote, asio::buffer(std::string("hi")));
  // Shows that the stream carried data before the ban, so its closing later cannot be a stream
  // that never worked.
  ASSERT_EQ(device.Read(*stream, 2), "hi");

  CommandResult ban = RunRelayCommand({"ban", id, "--state-dir", relay.Options().stateDir.string()});
  ASSERT_EQ(ban.exitCode, 0) << ban.err;
  EXPECT_NE(ban.out.find("banned device " + id), std::string::npos) << ban.out;

  bool closed = false;
  // Three things must end: the control connection, the stream already open and the public port.
  // Each is waited for by itself, so the test sets no order among them.
  device.ReceiveUntilClosed(device.Control(), 10s, closed);
  EXPECT_TRUE(closed) << "the control connection stays open";
  EXPECT_TRUE(ClosedWithin(remote, 10s)) << "the relayed stream stays open";
  EXPECT_TRUE(PollUntil([&] { return Refuses(port); }, 10s)) << "the public port still accepts";
  EXPECT_NE(relay.Log().find("device " + id + " is banned"), std::string::npos) << relay.Log();
  // Waited for before the listing, so that the online mark is read after the device has gone and
  // not in between.
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  const nlohmann::json listed = JsonEntry(DevicesJson(relay.Options().stateDir), id);
  EXPECT_EQ(listed.at("banned"), true);
  EXPECT_EQ(listed.at("online"), false);

  // Its next hello is refused as banned, and so is every one until it is unbanned.
  const protocol::ProtocolMessage refused = device.Hello();
  ASSERT_TRUE(std::holds_alternative<protocol::Reject>(refused));
  EXPECT_EQ(std::get<protocol::Reject>(refused).reason, protocol::RejectReason::Banned);
  // Exactly one: the device's first hello came before the ban and does not count here.
  EXPECT_EQ(relay.Refusals("banned device"), 1u);

  CommandResult again = RunRelayCommand({"ban", id, "--state-dir", relay.Options().stateDir.string()});
  // Banning twice is no error: the exit code stays 0 and only the message differs.
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("already banned"), std::string::npos) << again.out;

  CommandResult unban = RunRelayCommand({"unban", id, "--state-dir", relay.Options().stateDir.string()});
  ASSERT_EQ(unban.exitCode, 0) << unban.err;
  EXPECT_NE(unban.out.find("unbanned device " + id), std::string::npos) << unban.out;
  // The ban kept the port reserved, so the device returns to the same number and remote clients
  // need no new address.
  EXPECT_EQ(device.HelloPort(), port);
  EXPECT_FALSE(Refuses(port));
  EXPECT_EQ(JsonEntry(DevicesJson(relay.Options().stateDir), id).at("online"), true);
}

TEST(OperatorCommandsTest, ARelayChecksForBansOnItsOwnAtTheDefaultInterval) {
  RelayFixture relay;  // banCheckInterval as shipped
  RawDevice device(relay);
  const std::uint16_t port = device.HelloPort();
  CommandResult ban =
      RunRelayCommand({"ban", device.Identity().Id().ToString(), "--state-dir", relay.Options().stateDir.string()});
  ASSERT_EQ(ban.exitCode, 0) << ban.err;
  bool closed = false;
  device.ReceiveUntilClosed(device.Control(), 10s, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(PollUntil([&] { return Refuses(port); }, 10s));
}

TEST(OperatorCommandsTest, ForgetRefusesAnOnlineDeviceAndFreesThePortOfAnOfflineOne) {
  // One public port: a second device gets one only once the first is forgotten.
  RelayOptions options = RelayFixture::Defaults();
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // before the relay starts, since the relay could not bind the port while it was held.
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    options.portFirst = options.portLast = a.local_endpoint().port();
  }
  RelayFixture relay(options);
  const std::string stateDir = relay.Options().stateDir.string();
  RawDevice first(relay), second(relay);
  const std::string firstId = first.Identity().Id().ToString();
  ASSERT_EQ(first.HelloPort(), options.portFirst);
  // With one port in the range and that one reserved, the second device is turned away. It leaves
  // no entry either: the listing below still has one device.
  const protocol::ProtocolMessage full = second.Hello();
  ASSERT_TRUE(std::holds_alternative<protocol::Reject>(full));
  EXPECT_EQ(std::get<protocol::Reject>(full).reason, protocol::RejectReason::RelayFull);

  CommandResult refused = RunRelayCommand({"forget", firstId, "--state-dir", stateDir});
  // The refusal goes to standard error alone and changes nothing, so a script reading standard
  // output never takes it for success.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("device " + firstId + " is online"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("ban it first"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_EQ(DevicesJson(stateDir).size(), 1u);

  first.TakeControl().reset();
  // forget goes by whether the device is online, so the relay must have seen the connection end
  // before the command runs again.
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  CommandResult forgot = RunRelayCommand({"forget", firstId, "--state-dir", stateDir});
  ASSERT_EQ(forgot.exitCode, 0) << forgot.err;
  EXPECT_NE(forgot.out.find("forgot device " + firstId), std::string::npos) << forgot.out;
  EXPECT_EQ(DevicesJson(stateDir).size(), 0u);

  // The relay was not restarted in between: it gives out the freed port on the next hello.
  EXPECT_EQ(second.HelloPort(), options.portFirst);
  const nlohmann::json devices = DevicesJson(stateDir);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("id"), second.Identity().Id().ToString());

  // Unlike a second ban, a second forget is an error, because the id no longer has an entry.
  CommandResult unknown = RunRelayCommand({"forget", firstId, "--state-dir", stateDir});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("no device with the id " + firstId), std::string::npos) << unknown.err;
}

TEST(OperatorCommandsTest, BadInputIsAClearError) {
  core::testing::TemporaryDirectory dir;
  const DeviceIdentity known = DeviceIdentity::Create();
  {
    // Kept in a block so that the registry is closed before commands open the same file. The
    // callback calls every port free, so admission does not depend on what this machine has in
    // use.
    SqliteRegistry registry(dir / "relay.db", 41000, 41001, 10);
    ASSERT_EQ(registry.Admit(known.Id(), known.Secret(), [](std::uint16_t) { return true; }).outcome,
              AdmitOutcome::Admitted);
  }
  const std::string stateDir = dir.Path().string();
  const std::string unknown = DeviceIdentity::Create().Id().ToString();
  const std::string knownId = known.Id().ToString();
  struct Case {
    std::vector<std::string> args;
    bool usageError;  // CLI11's own exit code; otherwise 1
    std::string message;
  };
  // The bad ids fail for different reasons: the first has the right length of 32 but wrong
  // characters, "00ff" has 4, the known id plus "00" has 34, and without its first digit 31. The
  // unknown id is well formed, so it gets past that check and fails on the lookup with another
  // message.
  const std::vector<Case> cases = {
      {{"ban", "not-hex-at-all-not-hex-at-all-xx", "--state-dir", stateDir}, false, "is not a device id"},
      {{"ban", "xyz", "--state-dir", stateDir}, false, "'xyz' is not a device id: a device id is 32 hexadecimal"},
      {{"unban", "00ff", "--state-dir", stateDir}, false, "'00ff' is not a device id"},
      {{"forget", knownId + "00", "--state-dir", stateDir}, false, "is not a device id"},
      {{"forget", knownId.substr(1), "--state-dir", stateDir}, false, "is not a device id"},
      {{"ban", unknown, "--state-dir", stateDir}, false, "no device with the id " + unknown},
      {{"unban", unknown, "--state-dir", stateDir}, false, "no device with the id " + unknown},
      {{"forget", unknown, "--state-dir", stateDir}, false, "no device with the id " + unknown},
      {{"devices"}, true, "--state-dir or --registry: one of them is required"},
      {{"ban", knownId}, true, "--state-dir or --registry: one of them is required"},
      {{"forget", "--state-dir", stateDir}, true, "ID is required"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    CommandResult result = RunRelayCommand(c.args);
    if (c.usageError) {
      // Only told apart from success and from the commands' own failure code 1; the exact number
      // is left to CLI11.
      EXPECT_NE(result.exitCode, 0) << name;
      EXPECT_NE(result.exitCode, 1) << name;
    } else {
      EXPECT_EQ(result.exitCode, 1) << name;
    }
    EXPECT_NE(result.err.find(c.message), std::string::npos) << name << ": " << result.err;
  }
  // An id in capitals is the same id; the registry is unchanged by all of the above.
  std::string upper = knownId;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  CommandResult ban = RunRelayCommand({"ban", upper, "--state-dir", stateDir});
  EXPECT_EQ(ban.exitCode, 0) << ban.err;
  const nlohmann::json devices = DevicesJson(dir.Path());
  // Still one device: none of the failed commands added an entry for the unknown id or removed the
  // known one.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("banned"), true);
}

TEST(OperatorCommandsTest, ADirectoryWithoutARegistryIsRefusedAndNothingIsCreated) {
  core::testing::TemporaryDirectory dir;
  const std::string id = DeviceIdentity::Create().Id().ToString();
  // Two cases: a directory that exists but is empty, and a path that does not exist. With five
  // commands each that makes ten runs.
  for (const auto& target : {dir.Path(), dir / "missing"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"devices"}, {"devices", "--json"}, {"ban", id}, {"unban", id}, {"forget", id}}) {
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--state-dir", target.string()});
      CommandResult result = RunRelayCommand(all);
      EXPECT_EQ(result.exitCode, 1) << args[0];
      EXPECT_NE(result.err.find(target.string() + " is not a relay's state directory: there is no relay.db in it"),
                std::string::npos)
          << result.err;
    }
  }
  // SQLite creates a missing file by default when it opens one, so this catches a command that
  // leaves an empty relay.db behind, or makes the "missing" directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(OperatorCommandsTest, ADamagedRegistryIsAClearErrorAndIsLeftAsItIs) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  std::string garbage;
  // Fixed bytes, the same on every run: 13, 151, 38 and so on. A SQLite file starts with the text
  // "SQLite format 3", so the first byte already rules this one out.
  for (int i = 0; i < 8192; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251));
  core::testing::WriteText(file, garbage);
  const std::string id = DeviceIdentity::Create().Id().ToString();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"devices"}, {"devices", "--json"}, {"ban", id}, {"unban", id}, {"forget", id}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--state-dir", dir.Path().string()});
    CommandResult result = RunRelayCommand(all);
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_NE(result.err.find("the registry " + file.string() + ": file is not a database"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(core::testing::ReadText(file), garbage);
  // The directory must hold the one file and nothing else: no journal, no copy, no new registry
  // beside it.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) files.push_back(entry.path().string());
  EXPECT_EQ(files, std::vector<std::string>{file.string()});

  // Nor does a relay started on it replace it.
  const auto log = dir / "relay.log";
  // Opened only after the directory was listed, where it would have counted as an extra file.
  // O_CLOEXEC does not keep it from the relay: RelayProcess duplicates it onto standard error, and
  // the duplicate lacks that flag.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  {
    RelayProcess relay(dir.Path(), {}, logFd);
    // False because standard output ended before a "listening: " line came; the exit status then
    // shows that the relay gave up by itself and was not killed.
    EXPECT_FALSE(relay.ReadStartup());
    EXPECT_EQ(relay.WaitExit(10s), 1);
  }
  ::close(logFd);
  EXPECT_NE(core::testing::ReadText(log).find("the registry " + file.string() + ": file is not a database"),
            std::string::npos)
      << core::testing::ReadText(log);
  EXPECT_EQ(core::testing::ReadText(file), garbage);
}

std::string Garbage() {
  std::string garbage;
  for (int i = 0; i < 8192; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251));
  return garbage;
}

// What an operator sees of a state directory whose relay.db is not a registry: every command and a relay started
// on it refuse, naming it, and leave it as it is.
void ExpectRefusedAndLeftAlone(const std::filesystem::path& stateDir, const std::string& message,
                               const std::string& name) {
  const auto file = stateDir / "relay.db";
  const std::string before = core::testing::ReadText(file);
  const std::string id = DeviceIdentity::Create().Id().ToString();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"devices"}, {"devices", "--json"}, {"ban", id}, {"unban", id}, {"forget", id}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--state-dir", stateDir.string()});
    CommandResult result = RunRelayCommand(all);
    EXPECT_EQ(result.exitCode, 1) << name << ": " << args[0] << ": " << result.out;
    EXPECT_NE(result.err.find(message), std::string::npos) << name << ": " << result.err;
  }
  core::testing::TemporaryDirectory logs;
  const auto log = logs / "relay.log";
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  {
    RelayProcess relay(stateDir, {}, logFd);
    EXPECT_FALSE(relay.ReadStartup()) << name;
    EXPECT_EQ(relay.WaitExit(10s), 1) << name;
  }
  ::close(logFd);
  EXPECT_NE(core::testing::ReadText(log).find(message), std::string::npos)
      << name << ": " << core::testing::ReadText(log);
  EXPECT_EQ(core::testing::ReadText(file), before) << name;
}

TEST(OperatorCommandsTest, AFileInTheRegistrysPlaceThatIsNoRegistryIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& stateDir)> putInPlace;
    std::string message;
  };
  const std::vector<Case> cases = {
      {.name = "garbage renamed over the registry of a relay that was killed, beside its write-ahead log",
       .putInPlace =
           [](const std::filesystem::path& stateDir) {
             RelayProcess relay(stateDir, {});
             ASSERT_TRUE(relay.ReadStartup());
             const core::RelayEndpoint endpoint{"127.0.0.1", relay.Port(), relay.Pin()};
             ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, DeviceIdentity::Create())));
             relay.Kill(SIGKILL);
             ASSERT_GT(std::filesystem::file_size(stateDir / "relay.db-wal"), 0u);
             core::testing::WriteText(stateDir / "incoming", Garbage());
             std::filesystem::rename(stateDir / "incoming", stateDir / "relay.db");
           },
       .message = "relay.db: file is not a database"},
      {.name = "another program's database",
       .putInPlace =
           [](const std::filesystem::path& stateDir) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open((stateDir / "relay.db").c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
           },
       .message = "relay.db is not a relay's registry: it has no devices table"},
  };
  for (const auto& c : cases) {
    core::testing::TemporaryDirectory stateDir;
    c.putInPlace(stateDir.Path());
    ExpectRefusedAndLeftAlone(stateDir.Path(), c.message, c.name);
  }
}

TEST(OperatorCommandsTest, ARegistryReplacedUnderARunningRelayIsRefusedByCommandsAndNamedOnceInTheLog) {
  RelayOptions options = RelayFixture::Defaults();
  options.registryCountInterval = 50ms;  // how often the relay looks at its file
  RelayFixture relay(options);
  const auto stateDir = relay.Options().stateDir;
  const auto file = stateDir / "relay.db";
  const core::RelayEndpoint endpoint{relay.Host(), relay.Port(), relay.Pin()};
  const DeviceIdentity known = DeviceIdentity::Create();
  const std::uint16_t port = std::get<protocol::Welcome>(Introduce(endpoint, known)).port;
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));

  // The registry is moved aside (kept under another name) and garbage takes its place.
  std::filesystem::create_hard_link(file, stateDir / "relay.db.kept");
  core::testing::WriteText(stateDir / "incoming", Garbage());
  std::filesystem::rename(stateDir / "incoming", file);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"devices"}, {"ban", known.Id().ToString()}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--state-dir", stateDir.string()});
    CommandResult result = RunRelayCommand(all);
    EXPECT_EQ(result.exitCode, 1) << args[0] << ": " << result.out;
    EXPECT_NE(result.err.find("the registry " + file.string() + ": file is not a database"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(core::testing::ReadText(file), Garbage());
  const std::string replaced = "the registry " + file.string() + " has been replaced by another file";
  ASSERT_TRUE(WaitUntil([&] { return relay.Log().find(replaced) != std::string::npos; })) << relay.Log();

  // The relay goes on with the registry it opened.
  EXPECT_EQ(std::get<protocol::Welcome>(Introduce(endpoint, known)).port, port);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, DeviceIdentity::Create())));
  // Said once: the relay has looked again since (it counts the devices as it looks).
  ASSERT_TRUE(WaitUntil([&] { return relay.Metrics().devicesRegistered.load() == 2; }));
  const std::string log = relay.Log();
  EXPECT_EQ(log.find(replaced), log.rfind(replaced)) << log;

  // Put back, the registry holds what the relay recorded meanwhile.
  std::filesystem::rename(stateDir / "relay.db.kept", file);
  ASSERT_TRUE(WaitUntil([&] { return relay.Log().find("the registry is in its place again") != std::string::npos; }))
      << relay.Log();
  EXPECT_EQ(DevicesJson(stateDir).size(), 2u);
  EXPECT_EQ(relay.Refusals(""), 0u);
}

TEST(OperatorCommandsTest, ARegistryLockedTooLongIsAClearErrorAndKeepsItsDevices) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  const DeviceIdentity device = DeviceIdentity::Create();
  {
    SqliteRegistry registry(file, 41000, 41001, 10);
    registry.Admit(device.Id(), device.Secret(), [](std::uint16_t) { return true; });
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  // Holds the write lock from this process until the rollback. The listing can succeed beside it
  // only in WAL mode, where readers do not wait for a writer; with a rollback journal an exclusive
  // transaction would shut them out as well.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Reading goes on beside a writer; writing waits for it, then gives up with the file named.
  CommandResult listed = RunRelayCommand({"devices", "--state-dir", dir.Path().string()});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  CommandResult ban = RunRelayCommand({"ban", device.Id().ToString(), "--state-dir", dir.Path().string()});
  // The command has to give up within the 30 s that RunRelayCommand allows; if it waited longer it
  // would be killed and the code would be -1.
  EXPECT_EQ(ban.exitCode, 1);
  EXPECT_NE(ban.err.find("the registry " + file.string() + ": database is locked (another process held it"),
            std::string::npos)
      << ban.err;
  // The lock is released before the last listing, which then shows that the failed ban left no
  // mark behind.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  const nlohmann::json devices = DevicesJson(dir.Path());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("banned"), false);
}

// The devices table as relays wrote it before first-seen times, bans and online marks.
constexpr const char* kOldSchema =
    "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, secret_sha256 BLOB NOT NULL, port INTEGER NOT NULL, "
    "last_seen INTEGER NOT NULL DEFAULT 0)";

TEST(OperatorCommandsTest, ARegistryFromBeforeBansKeepsEveryDevice) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  const DeviceIdentity a = DeviceIdentity::Create(), b = DeviceIdentity::Create();
  const std::int64_t lastSeen =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      3600 * 3600;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kOldSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& [device, port] : {std::pair{&a, 41000}, std::pair{&b, 41001}}) {
      const std::string insert = "INSERT INTO devices VALUES ('" + device->Id().ToString() + "', x'" +
                                 Sha256Hex(device->Secret()) + "', " + std::to_string(port) + ", " +
                                 std::to_string(lastSeen) + ")";
      ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }

  CommandResult plain = RunRelayCommand({"devices", "--state-dir", dir.Path().string()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  const std::vector<std::string> row = TableRow(plain.out, a.Id().ToString());
  ASSERT_EQ(row.size(), 6u) << plain.out;
  EXPECT_EQ(row[1], "41000");
  EXPECT_EQ(row[2], "unknown");
  EXPECT_EQ(row[4], "no");
  EXPECT_EQ(row[5], "no");
  const nlohmann::json devices = DevicesJson(dir.Path());
  ASSERT_EQ(devices.size(), 2u);
  const nlohmann::json entryB = JsonEntry(devices, b.Id().ToString());
  EXPECT_EQ(entryB.at("port"), 41001);
  EXPECT_TRUE(entryB.at("firstSeen").is_null());
  EXPECT_TRUE(std::regex_match(entryB.at("lastSeen").get<std::string>(), kIsoTime));

  // The relay's side: both keep their ports and secrets; a ban holds.
  CommandResult ban = RunRelayCommand({"ban", b.Id().ToString(), "--state-dir", dir.Path().string()});
  ASSERT_EQ(ban.exitCode, 0) << ban.err;
  SqliteRegistry registry(file, 41000, 41001, 10);
  const auto anyPortIsFree = [](std::uint16_t) { return true; };
  EXPECT_EQ(registry.Admit(a.Id(), a.Secret(), anyPortIsFree).port, 41000);
  EXPECT_EQ(registry.Admit(a.Id(), b.Secret(), anyPortIsFree).outcome, AdmitOutcome::IdentityConflict);
  EXPECT_EQ(registry.Admit(b.Id(), b.Secret(), anyPortIsFree).outcome, AdmitOutcome::Banned);
  EXPECT_EQ(registry.DeviceCount(), 2);
  EXPECT_EQ(registry.ReservedPort(b.Id()), 41001);
}

TEST(OperatorCommandsTest, AStartingRelayClearsTheOnlineMarksOfOneThatWasKilled) {
  const auto stateDir = MakeTempDir("quorvel-relay");
  const DeviceIdentity device = DeviceIdentity::Create();
  {
    SqliteRegistry registry(stateDir / "relay.db", 41000, 41001, 10);
    registry.Admit(device.Id(), device.Secret(), [](std::uint16_t) { return true; });
    // The registry closes with the mark still set, as it would be after a relay that was killed
    // and could not clear it.
    registry.SetOnline(device.Id().ToString(), true);
  }
  // Checked before the relay starts: with no relay running, the listing repeats the mark as
  // stored. Without this step the last check could pass on a mark that was never set.
  EXPECT_EQ(DevicesJson(stateDir).at(0).at("online"), true);
  RelayOptions options = RelayFixture::Defaults();
  options.stateDir = stateDir;
  RelayFixture relay(options);  // removes the directory when done
  // The device never connects here, so the mark can only have been cleared by the relay's own
  // start, and by the time the fixture is ready.
  EXPECT_EQ(DevicesJson(stateDir).at(0).at("online"), false);
}

// Whatever a service manager, a terminal or an operator sends to stop the relay, it stops in order: the device it
// served is offline in the registry and can be forgotten at once, not only after the relay's next start.
TEST(OperatorCommandsTest, EveryStopSignalLeavesTheRelaysDevicesOffline) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signal));
    core::testing::TemporaryDirectory dir;
    RelayProcess relay(dir.Path(), {});
    ASSERT_TRUE(relay.ReadStartup());
    const DeviceIdentity identity = DeviceIdentity::Create();
    const std::string id = identity.Id().ToString();
    TunnelHarness device(core::RelayEndpoint{"127.0.0.1", relay.Port(), relay.Pin()}, identity, ClosedPort());
    device.Start();
    ASSERT_TRUE(device.WaitOnline());
    ASSERT_EQ(JsonEntry(DevicesJson(dir.Path()), id).at("online"), true);

    relay.Kill(signal);
    EXPECT_EQ(relay.WaitExit(0s), 0);
    device.Stop();
    EXPECT_EQ(JsonEntry(DevicesJson(dir.Path()), id).at("online"), false);
    CommandResult forgot = RunRelayCommand({"forget", id, "--state-dir", dir.Path().string()});
    EXPECT_EQ(forgot.exitCode, 0) << forgot.err;
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
