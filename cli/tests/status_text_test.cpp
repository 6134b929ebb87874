// The plain lines `quorvel-host host` prints for a person: every server and tunnel state in words, the players and
// the public address, text from outside escaped, and a line only when what it says changes.
#include "status_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

using core::ConnectFailure;
using protocol::RejectReason;

// A session in progress: a profile is active, which is what tells a session about to start from no
// session at all. The states are taken by value and moved in, so each case can hand over
// temporaries.
core::SessionSnapshot Snapshot(core::ServerState server, core::TunnelState tunnel, bool givenUp = false) {
  core::SessionSnapshot s;
  s.serverState = std::move(server);
  s.tunnelState = std::move(tunnel);
  core::ProfileEntry entry;
  entry.profile.id = "3f2a9c1b7d4e";
  entry.profile.name = "Demo lobby";
  s.activeEntry = entry;
  s.serverGivenUp = givenUp;
  return s;
}

core::TunnelOnline Online() { return core::TunnelOnline::At("127.0.0.1", 20004); }

// Title and capacity default to the usual case, so a test names just what it varies. With a
// capacity of 0 the line leaves the limit out: 2 players online, not 2/0.
core::ServerRunning Running(std::vector<std::string> names, std::int32_t capacity = 8,
                            std::string title = "Demo lobby") {
  return core::ServerRunning{std::move(title), capacity, std::move(names)};
}

struct Case {
  const char* name;
  core::SessionSnapshot snapshot;
  std::string expected;
};

// The title, the player names, the relay's host and the offline text each have a row with control
// characters. The active profile is called Demo lobby as well, yet the row with an empty title
// expects plain "server running": the profile's name does not stand in for it.
TEST(StatusTextTest, EachSnapshotReadsAsOnePlainLine) {
  // A loading share of 0.425 reads 42%; shares outside 0 to 1 are held at 0% or 100%, and
  // not-a-number reads 0%. The attempt shown is the number in TunnelConnecting plus one, so 2
  // reads attempt 3, while 0 gives no number. Exit code -1 reads as a server that could not be
  // started. A reject reason without words of its own, such as 9, is shown as its number.
  const Case cases[] = {
      {"stopped", Snapshot(core::ServerStopped{}, core::TunnelOffline{}), "server stopped | offline"},
      {"first attempt", Snapshot(core::ServerStarting{}, core::TunnelConnecting{0, ConnectFailure::None}),
       "server starting | connecting to the relay"},
      {"loading, relay unreachable",
       Snapshot(core::ServerLoading{0.425}, core::TunnelConnecting{2, ConnectFailure::Unreachable}),
       "server loading 42% | the relay could not be reached; connecting again (attempt 3)"},
      {"loading beyond complete", Snapshot(core::ServerLoading{1.7}, Online()),
       "server loading 100% | join at 127.0.0.1:20004"},
      {"loading below zero", Snapshot(core::ServerLoading{-0.5}, Online()),
       "server loading 0% | join at 127.0.0.1:20004"},
      {"loading, not a number", Snapshot(core::ServerLoading{std::numeric_limits<double>::quiet_NaN()}, Online()),
       "server loading 0% | join at 127.0.0.1:20004"},
      {"running with players", Snapshot(Running({"Ann", "Bo"}), Online()),
       "server running (Demo lobby) | 2/8 players online: Ann, Bo | join at 127.0.0.1:20004"},
      {"running, nobody there, key mismatch",
       Snapshot(Running({}), core::TunnelConnecting{1, ConnectFailure::KeyMismatch}),
       "server running (Demo lobby) | 0/8 players online | the relay's key does not match the pin; connecting again "
       "(attempt 2)"},
      {"running without title or capacity, connection lost",
       Snapshot(Running({"Ann"}, 0, ""), core::TunnelConnecting{0, ConnectFailure::Lost}),
       "server running | 1 player online: Ann | the connection to the relay was lost; connecting again"},
      {"two players, no capacity", Snapshot(Running({"Ann", "Bo"}, 0), Online()),
       "server running (Demo lobby) | 2 players online: Ann, Bo | join at 127.0.0.1:20004"},
      {"control characters from the server",
       Snapshot(Running({"Ann\x1b[2J", "B\no", "C\xc2\x9b"}, 8, "Lobby\x07"), Online()),
       "server running (Lobby\\x07) | 3/8 players online: Ann\\x1b[2J, B\\x0ao, C\\u009b | join at 127.0.0.1:20004"},
      {"control characters from the relay",
       Snapshot(core::ServerRunning{}, core::TunnelOnline::At("relay\x1b]0;x\x07", 20004)),
       "server running | 0 players online | join at relay\\x1b]0;x\\x07:20004"},
      {"stopping", Snapshot(core::ServerStopping{}, Online()), "server stopping | join at 127.0.0.1:20004"},
      {"crashed", Snapshot(core::ServerExited{139}, Online()),
       "server ended with exit code 139 | join at 127.0.0.1:20004"},
      {"could not be started", Snapshot(core::ServerExited{-1}, core::TunnelOffline{}, true),
       "server could not be started | offline"},
      {"offline on an error", Snapshot(core::ServerExited{3}, core::TunnelOffline{"reset by peer\r"}, true),
       "server ended with exit code 3 | offline: reset by peer\\x0d"},
      {"refused: full", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::RelayFull}),
       "server starting | refused by the relay: it is full"},
      {"refused: banned", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::Banned}),
       "server starting | refused by the relay: this device is banned there"},
      {"refused: version", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::UnsupportedVersion}),
       "server starting | refused by the relay: it does not support this version of Quorvel"},
      {"refused: identity", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::IdentityConflict}),
       "server starting | refused by the relay: another device uses this device's identity"},
      {"refused: rate", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::RateLimited}),
       "server starting | refused by the relay: too many attempts in a short time"},
      {"refused: unexpected", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason::Unexpected}),
       "server starting | refused by the relay: it gave an unexpected answer"},
      {"refused: unknown reason", Snapshot(core::ServerStarting{}, core::TunnelRefused{RejectReason{9}}),
       "server starting | refused by the relay: reason 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without a history, so kStarted applies: a stopped server reads stopped here, while
    // under kNotStarted further down it reads starting.
    EXPECT_EQ(StatusText(c.snapshot), c.expected);
  }
  EXPECT_EQ(StatusText(Snapshot(core::ServerLoading{0.5}, Online()), ServerHistory::kRestarted),
            "server restarting, loading 50% | join at 127.0.0.1:20004");
  // A session begins with its tunnel, before its server.
  EXPECT_EQ(StatusText(Snapshot(core::ServerStopped{}, core::TunnelConnecting{}), ServerHistory::kNotStarted),
            "server starting | connecting to the relay");
  // Even a tunnel that is still offline reads as connecting as long as the session's server has
  // not started.
  EXPECT_EQ(StatusText(Snapshot(core::ServerStopped{}, core::TunnelOffline{}), ServerHistory::kNotStarted),
            "server starting | connecting to the relay");
  // Without an active profile there is no session that could be starting, so the same history
  // gives stopped and offline.
  EXPECT_EQ(StatusText(core::SessionSnapshot{}, ServerHistory::kNotStarted), "server stopped | offline");
}

// Sessions as the host sees them: each snapshot, and the line it prints (none when nothing visible changed).
TEST(StatusTextTest, ALineOnlyWhenItsTextChangesAndARestartIsSaidSo) {
  core::SessionSnapshot republished = Snapshot(Running({}), Online());
  // A different data file size changes the snapshot but not its text, so this one must print
  // nothing when it follows the same running state.
  republished.activeEntry->dataFileSize = 4096;
  struct Step {
    core::SessionSnapshot snapshot;
    std::optional<std::string> line;
  };
  // The order matters, as each step builds on the history left by those before it. After the exit
  // with 139 the profile is still active, so starting and loading read as restarting until the
  // server runs. Going from 0.5 to 0.504 gives 50% twice and so no second line. The empty snapshot
  // ends the session, and the start after it counts as a first one.
  const Step steps[] = {
      {Snapshot(core::ServerStopped{}, core::TunnelConnecting{}), "server starting | connecting to the relay"},
      {Snapshot(core::ServerStarting{}, core::TunnelConnecting{}), std::nullopt},
      {Snapshot(core::ServerStarting{}, Online()), "server starting | join at 127.0.0.1:20004"},
      {Snapshot(Running({}), Online()), "server running (Demo lobby) | 0/8 players online | join at 127.0.0.1:20004"},
      {republished, std::nullopt},
      {Snapshot(Running({"Ann"}), Online()),
       "server running (Demo lobby) | 1/8 players online: Ann | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerExited{139}, Online()), "server ended with exit code 139 | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerStarting{}, Online()), "server restarting | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerLoading{0.5}, Online()), "server restarting, loading 50% | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerLoading{0.504}, Online()), std::nullopt},
      {Snapshot(Running({}), Online()), "server running (Demo lobby) | 0/8 players online | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerStopping{}, Online()), "server stopping | join at 127.0.0.1:20004"},
      {Snapshot(core::ServerStopped{}, Online()), "server stopped | join at 127.0.0.1:20004"},
      {core::SessionSnapshot{}, "server stopped | offline"},
      // The next session: a start after a stop is no restart.
      {Snapshot(core::ServerStopped{}, core::TunnelConnecting{}), "server starting | connecting to the relay"},
      {Snapshot(core::ServerStarting{}, Online()), "server starting | join at 127.0.0.1:20004"},
      {Snapshot(Running({}), Online()), "server running (Demo lobby) | 0/8 players online | join at 127.0.0.1:20004"},
      // A server that ends by itself with code 0 is stopped, and not about to start.
      {Snapshot(core::ServerStopped{}, Online()), "server stopped | join at 127.0.0.1:20004"},
  };
  // One object serves all steps, since it holds the last line and the history; a new one for each
  // step would repeat lines and know of no restart.
  StatusLines lines;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(lines.Next(steps[i].snapshot), steps[i].line);
  }
}

// An exit that ends the session (no profile is active any more) is followed by no restart.
TEST(StatusTextTest, AStartAfterTheSessionEndedIsNoRestart) {
  StatusLines lines;
  // No activeEntry is set, and that makes this exit the end of the session; the exit with 139 in
  // the steps above keeps its profile and leads to a restart.
  core::SessionSnapshot ended;
  ended.serverState = core::ServerExited{3};
  // ASSERT, because the next check has a meaning only once this exit has been taken in.
  ASSERT_TRUE(lines.Next(ended));
  EXPECT_EQ(lines.Next(Snapshot(core::ServerStarting{}, core::TunnelConnecting{})),
            "server starting | connecting to the relay");
}

}  // namespace
}  // namespace quorvel::cli
