// The home screen: its picture of every session state, the sounds of state changes, a start pressed before the
// runtime is ready, and a real start of the demo server with its console, on the real core.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console_view_model.h"
#include "home_view_model.h"
#include "main_view_model.h"
#include "quorvel/core/storage/settings_service.h"
#include "server_status_view.h"
#include "texts.h"
#include "theme.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using core::ServerExited;
using core::ServerLoading;
using core::ServerRunning;
using core::ServerStarting;
using core::ServerStopped;
using core::ServerStopping;
using core::SessionSnapshot;
using core::TunnelConnecting;
using core::TunnelOffline;
using core::TunnelOnline;
using core::TunnelRefused;
using testing::Gate;
using testing::ViewModelTest;
using testing::WaitFor;
using testing::WaitOpen;

// The id is the same for every entry made here, so entries differ by name alone. They fill
// snapshots and are not saved in the profile store.
core::ProfileEntry Entry(const std::string& name) {
  core::ProfileEntry entry;
  entry.profile.id = "0123456789ab";
  entry.profile.name = name;
  return entry;
}

// A null key stands for "no text expected", which lets the tables below leave the status or
// waiting text out.
QString Tr(const char* key) { return key == nullptr ? QString() : Texts::Tr(key); }

// --- The status picture ------------------------------------------------------------------------------------

TEST(ServerStatusViewTest, EveryServerStateWithEveryTunnelState) {
  // One server state with the picture expected from it. The columns hold whichever tunnel state it
  // is combined with, because the tunnel expectations live in TunnelRow.
  struct ServerRow {
    const char* name;
    core::ServerState state;
    // The preparation fraction handed to From. It counts only while the server is starting: 0.35
    // then becomes the progress, whereas 0.4 on a stopped server and 0.2 on a loading one change
    // nothing.
    std::optional<double> preparation;
    bool active, busy, running, failed, showProgress, indeterminate;
    // 0 for an indeterminate bar as well as for no bar. A running server has 1.0 although its bar
    // is hidden.
    double progress;
    const char* textKey;
    QString occupancy;
    QStringList names;
    StatusKind kind;
  };
  // clang-format off
  const ServerRow servers[] = {
      {"stopped", ServerStopped{}, std::nullopt, false, false, false, false, false, false, 0, nullptr, "", {},
       StatusKind::Idle},
      {"stopped, with a stale preparation fraction", ServerStopped{}, 0.4, false, false, false, false, false, false, 0,
       nullptr, "", {}, StatusKind::Idle},
      {"starting", ServerStarting{}, std::nullopt, true, true, false, false, true, true, 0, "status_starting", "", {},
       StatusKind::Busy},
      {"starting while the runtime is prepared", ServerStarting{}, 0.35, true, true, false, false, true, false, 0.35,
       "status_preparing", "", {}, StatusKind::Busy},
      {"loading", ServerLoading{0.6}, std::nullopt, true, true, false, false, true, false, 0.6, "status_loading", "",
       {}, StatusKind::Busy},
      {"loading ignores a preparation fraction", ServerLoading{0.6}, 0.2, true, true, false, false, true, false, 0.6,
       "status_loading", "", {}, StatusKind::Busy},
      {"running with two", ServerRunning{"Friday lobby", 8, {"ana", "ben"}}, std::nullopt, true, false, true, false,
       false, false, 1.0, "status_running", "2/8", {"ana", "ben"}, StatusKind::Running},
      {"running, empty", ServerRunning{"Friday lobby", 4, {}}, std::nullopt, true, false, true, false, false, false,
       1.0, "status_running", "0/4", {}, StatusKind::Running},
      {"stopping", ServerStopping{}, std::nullopt, true, true, false, false, true, true, 0, "status_stopping", "", {},
       StatusKind::Busy},
      {"exited", ServerExited{3}, std::nullopt, false, false, false, true, false, false, 0, "status_exited", "", {},
       StatusKind::Idle},
  };
  // clang-format on
  struct TunnelRow {
    const char* name;
    core::TunnelState state;
    QString address, host, port;
    // Whether this tunnel state counts as waiting, provided that the server is active too; the
    // loop combines the two.
    bool pendingWhileActive;
    const char* waitKey;
  };
  // clang-format off
  const TunnelRow tunnels[] = {
      {"offline", TunnelOffline{}, "", "", "", false, nullptr},
      {"offline after an error", TunnelOffline{"relay went away"}, "", "", "", false, nullptr},
      {"connecting", TunnelConnecting{2, core::ConnectFailure::Unreachable}, "", "", "", true,
       "tunnel_wait_unreachable"},
      {"online", TunnelOnline::At("relay.example.net", 40123), "relay.example.net:40123", "relay.example.net", "40123",
       false, nullptr},
      {"refused", TunnelRefused{}, "", "", "", true, "tunnel_wait_refused"},
  };
  // clang-format on

  for (const ServerRow& server : servers) {
    // Ten server rows times five tunnel rows give 50 pictures, so a tunnel state that leaked into
    // the server half of the picture, or the other way round, would show up.
    for (const TunnelRow& tunnel : tunnels) {
      SCOPED_TRACE(std::string(server.name) + " / " + tunnel.name);
      SessionSnapshot snapshot;
      snapshot.serverState = server.state;
      snapshot.tunnelState = tunnel.state;
      snapshot.activeEntry = Entry("Friday lobby");
      const ServerStatusView view = ServerStatusView::From(snapshot, server.preparation);

      EXPECT_EQ(view.isActive, server.active);
      EXPECT_EQ(view.isBusy, server.busy);
      EXPECT_EQ(view.isRunning, server.running);
      EXPECT_EQ(view.isFailed, server.failed);
      EXPECT_EQ(view.showProgress, server.showProgress);
      EXPECT_EQ(view.isIndeterminate, server.indeterminate);
      EXPECT_DOUBLE_EQ(view.progress, server.progress);
      EXPECT_EQ(view.statusText, Tr(server.textKey));
      EXPECT_EQ(view.occupancyText, server.occupancy);
      EXPECT_EQ(view.names, server.names);
      EXPECT_EQ(view.hasNames(), !server.names.isEmpty());
      EXPECT_EQ(view.kind, server.kind);
      EXPECT_EQ(view.kindValue(), static_cast<int>(server.kind));
      EXPECT_EQ(view.profileName, "Friday lobby");

      // The address is expected whatever the server does: a stopped server with an online tunnel
      // still gives relay.example.net:40123.
      EXPECT_EQ(view.publicAddressText(), tunnel.address);
      EXPECT_EQ(view.hasPublicAddress(), !tunnel.address.isEmpty());
      EXPECT_EQ(view.host(), tunnel.host);
      EXPECT_EQ(view.port(), tunnel.port);
      // Stopped with a connecting tunnel gives false and an empty text; starting with a refused
      // tunnel gives true and the text of tunnel_wait_refused.
      const bool pending = server.active && tunnel.pendingWhileActive;
      EXPECT_EQ(view.tunnelPending, pending);
      EXPECT_EQ(view.tunnelText, pending ? Tr(tunnel.waitKey) : QString());
    }
  }
}

TEST(ServerStatusViewTest, TheWaitingTextSaysWhyTheLastAttemptFailed) {
  const std::pair<core::ConnectFailure, const char*> cases[] = {
      {core::ConnectFailure::None, "tunnel_wait_first"},
      {core::ConnectFailure::Unreachable, "tunnel_wait_unreachable"},
      {core::ConnectFailure::KeyMismatch, "tunnel_wait_key"},
      {core::ConnectFailure::Lost, "tunnel_wait_lost"},
  };
  // The server is running in every case, so the tunnel counts as pending and the failure alone
  // picks the text.
  for (const auto& [failure, key] : cases) {
    SCOPED_TRACE(key);
    SessionSnapshot snapshot;
    snapshot.serverState = ServerRunning{"Friday lobby", 8, {}};
    snapshot.tunnelState = TunnelConnecting{1, failure};
    const ServerStatusView view = ServerStatusView::From(snapshot, std::nullopt);
    EXPECT_TRUE(view.tunnelPending);
    EXPECT_EQ(view.tunnelText, Texts::Tr(key));
    // Without this check, a lookup that returned an empty text for the key would satisfy the
    // comparison above on both sides.
    EXPECT_FALSE(view.tunnelText.isEmpty());
  }
}

TEST(ServerStatusViewTest, HostAndPortAreTheColonSeparatedPartsOfTheAddress) {
  struct Case {
    std::optional<QString> address;
    QString host, port;
  };
  // The empty parts matter as much as the full ones: a trailing colon gives an empty port, a
  // leading colon an empty host, and no address at all gives two empty strings rather than an
  // error.
  const Case cases[] = {
      {"relay.example.net:40123", "relay.example.net", "40123"},
      {"relay.example.net", "relay.example.net", ""},  // no colon: the whole text is the host
      {"10.0.0.7:", "10.0.0.7", ""},
      {":40123", "", "40123"},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.value_or("(none)").toStdString());
    ServerStatusView view;
    // Sets the field directly, so the splitting is tested apart from the way From fills it.
    view.publicAddress = c.address;
    EXPECT_EQ(view.host(), c.host);
    EXPECT_EQ(view.port(), c.port);
  }
  // The same through a snapshot whose online address has no colon.
  SessionSnapshot snapshot;
  snapshot.serverState = ServerRunning{"Friday lobby", 8, {}};
  // The third value is the address text, given here without a port although the port number is
  // 40123. The empty port below shows that the view splits the text and does not fall back on the
  // number.
  snapshot.tunnelState = TunnelOnline{"relay.example.net", 40123, "relay.example.net"};
  const ServerStatusView view = ServerStatusView::From(snapshot, std::nullopt);
  EXPECT_EQ(view.host(), "relay.example.net");
  EXPECT_EQ(view.port(), "");
}

TEST(ServerStatusViewTest, TheInitialPictureIsIdleAndEqualPicturesCompareEqual) {
  const ServerStatusView& initial = ServerStatusView::Initial();
  EXPECT_FALSE(initial.isActive);
  EXPECT_EQ(initial.kind, StatusKind::Idle);
  // An empty snapshot must give the same picture as Initial(), so a screen that has seen no
  // snapshot looks like one whose session is empty.
  EXPECT_EQ(initial, ServerStatusView::From(SessionSnapshot{}, std::nullopt));
  SessionSnapshot running;
  running.serverState = ServerRunning{"Friday lobby", 8, {"ana"}};
  // Both pictures have one name out of eight places and thus the same occupancy text, 1/8. They
  // differ in the name itself, so the comparison has to include the list of names.
  EXPECT_FALSE(
      ServerStatusView::From(running, std::nullopt) ==
      ServerStatusView::From(running.WithServerState(ServerRunning{"Friday lobby", 8, {"ben"}}), std::nullopt));
}

// --- Sounds of state changes -------------------------------------------------------------------------------

SessionSnapshot WithServer(core::ServerState state) {
  // The entry is set for every state, even a stopped one. That makes WithServer(ServerStopped{})
  // different from a plain SessionSnapshot{}, which has no entry, and the sound cases below rely
  // on the difference.
  SessionSnapshot snapshot;
  snapshot.serverState = std::move(state);
  snapshot.activeEntry = Entry("Friday lobby");
  return snapshot;
}

class HomeSoundTest : public ViewModelTest {
 protected:
  void SetUp() override {
    // No session manager: the only snapshots the screen sees are the test's.
    platform->prepare = [](const PlatformServices::Progress&) -> core::RuntimeLayout {
      // The message ends up as the problem of the home screen, which MakeShell waits for.
      throw std::runtime_error("no runtime in this test");
    };
  }

  // A fresh home screen whose start-up has failed, so that nothing but the test feeds it.
  std::unique_ptr<MainViewModel> MakeShell() {
    auto shell = std::make_unique<MainViewModel>(Services());
    // The problem text is the sign that the failed start-up has reached the screen. Feeding
    // snapshots earlier would let that failure arrive in the middle of a test.
    EXPECT_TRUE(WaitFor([&] { return !shell->home()->problem().isEmpty(); }));
    return shell;
  }

  // Hands the snapshots to the screen from another thread, as the core does, and waits until the last shows.
  static void Feed(HomeViewModel& home, const std::vector<SessionSnapshot>& snapshots) {
    // The list must not be empty, since its last element is read below. One thread hands over the
    // whole list, so the snapshots keep their order.
    std::thread publisher([&] {
      for (const auto& snapshot : snapshots) home.OnSnapshot(snapshot);
    });
    // Joined before the wait, so the references captured by the thread stay valid and every
    // snapshot has been handed over by then.
    publisher.join();
    const ServerStatusView last = ServerStatusView::From(snapshots.back(), std::nullopt);
    // This can hold at once when the last picture equals the one already shown, as in the case
    // where a name comes and goes. Draining the events afterwards lets the snapshots in between
    // take effect too.
    EXPECT_TRUE(WaitFor([&] { return home.status() == last; }));
    testing::DrainEvents();
  }
};

// Compares the full list of sounds in order, so an extra or repeated sound fails just like a
// missing one. An empty list means that the transition must be silent.
TEST_F(HomeSoundTest, EachTransitionPlaysItsOwnSound) {
  struct Case {
    const char* name;
    std::vector<SessionSnapshot> before;  // shown before the sounds are counted
    std::vector<SessionSnapshot> during;
    std::vector<std::string> sounds;
  };
  // No session at all, unlike WithServer(ServerStopped{}), which still carries an entry. A start
  // passes through the latter without "offline" being heard, and a stop passes through both with
  // "offline" heard once.
  const SessionSnapshot stopped = SessionSnapshot{};
  const SessionSnapshot running = WithServer(ServerRunning{"Friday lobby", 8, {}});
  const Case cases[] = {
      {"running, then exited", {running}, {WithServer(ServerExited{1})}, {"error"}},
      {"running, then stopped", {running}, {stopped}, {"offline"}},
      {"running, stopping, stopped", {running}, {WithServer(ServerStopping{}), stopped}, {"offline"}},
      {"a whole start",
       {stopped},
       {WithServer(ServerStarting{}), WithServer(ServerLoading{0.3}), WithServer(ServerLoading{0.9}), running},
       {"online"}},
      {"names come and go while it runs",
       {running},
       {WithServer(ServerRunning{"Friday lobby", 8, {"ana"}}), WithServer(ServerRunning{"Friday lobby", 8, {}})},
       {}},
      {"a crash while starting", {WithServer(ServerStarting{})}, {WithServer(ServerExited{-1})}, {"error"}},
      {"an exited server is stopped", {WithServer(ServerExited{1})}, {stopped}, {}},
      // The core records a session before it launches the server, and keeps it until a stop has ended.
      {"a start as the core reports it",
       {stopped},
       {WithServer(ServerStopped{}), WithServer(ServerStopped{}).WithTunnelState(TunnelConnecting{}),
        WithServer(ServerStarting{}), running},
       {"online"}},
      {"a start pressed on the screen, as the core reports it",
       {WithServer(ServerStarting{})},
       {WithServer(ServerStopped{}).WithTunnelState(TunnelConnecting{}), WithServer(ServerStarting{}), running},
       {"online"}},
      {"a stop as the core reports it",
       {running},
       {WithServer(ServerStopping{}), WithServer(ServerStopped{}),
        WithServer(ServerStopped{}).WithTunnelState(TunnelConnecting{1, core::ConnectFailure::Lost}), stopped},
       {"offline"}},
      {"a server that ends by itself", {running}, {WithServer(ServerStopped{}), stopped}, {"offline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new screen for each case, so the state that the previous case ended in cannot count as the
    // start of a transition.
    auto shell = MakeShell();
    Feed(*shell->home(), c.before);
    // Reaching the starting state can make a sound of its own, for example "online" for a server
    // that is running from the outset. Only what follows is compared.
    platform->ClearSounds();
    Feed(*shell->home(), c.during);
    EXPECT_EQ(platform->Sounds(), c.sounds);
  }
}

TEST_F(HomeSoundTest, NothingIsPlayedWhenSoundsAreOff) {
  // Set before the shell is made, so the snapshots below all arrive with sounds off. They include
  // a start, a crash and a stop, which are heard as "online", "error" and "offline" in the test
  // above.
  SetSoundEffects(false);
  auto shell = MakeShell();
  Feed(*shell->home(), {WithServer(ServerStarting{}), WithServer(ServerRunning{"Friday lobby", 8, {}})});
  Feed(*shell->home(), {WithServer(ServerExited{1})});
  Feed(*shell->home(), {WithServer(ServerRunning{"Friday lobby", 8, {}}), SessionSnapshot{}});
  // The answer is not waited for; the question just has to be open when going back is tried.
  QFuture<bool> answer = shell->ShowConfirmAsync("Delete it?", "For good.");
  shell->tryGoBack();
  shell->setTheme(2);
  EXPECT_TRUE(platform->Sounds().empty());

  // The same screens with sounds on are heard.
  SetSoundEffects(true);
  // The theme was 2, so 1 is a real change. The single "toggle" proves that the silence before
  // came from the setting and not from a platform that records nothing.
  shell->setTheme(1);
  EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"toggle"});
  // ApplyTheme takes no screen or services, so its effect is not tied to this test's objects;
  // theme 0 is put back for whatever runs next.
  ApplyTheme(0);
}

// --- Copy, share, delete -----------------------------------------------------------------------------------

class HomeActionTest : public HomeSoundTest {
 protected:
  // A running session reachable at relay.example.net:40123, and a clipboard that records what it is given.
  std::unique_ptr<MainViewModel> MakeOnlineShell() {
    auto shell = MakeShell();
    // The function captures the fixture, which outlives the shells because they are locals of the
    // test body. It returns a finished future, so a copy succeeds as soon as it is asked for.
    shell->SetCopyToClipboard([this](const QString& text) {
      copied.append(text);
      return QtFuture::makeReadyFuture();
    });
    SessionSnapshot online = WithServer(ServerRunning{"Friday lobby", 8, {"ana"}});
    online.tunnelState = TunnelOnline::At("relay.example.net", 40123);
    Feed(*shell->home(), {online});
    // Going online is heard as well; clearing here lets the tests start from an empty list.
    platform->ClearSounds();
    return shell;
  }

  // The copied texts in order, shared by every shell of one test, so loops clear it before each
  // round.
  QStringList copied;
};

TEST_F(HomeActionTest, CopyingTheHostOrThePortCopiesThatPartWithASoundAndANotice) {
  struct Case {
    const char* name;
    // A pointer to the getter of the command, which lets both rows go through the same steps
    // below.
    Command* (HomeViewModel::*command)() const;
    QString expected;
  };
  const Case cases[] = {{"host", &HomeViewModel::copyHostCommand, "relay.example.net"},
                        {"port", &HomeViewModel::copyPortCommand, "40123"}};
  auto shell = MakeOnlineShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copied.clear();
    platform->ClearSounds();
    Command* command = (shell->home()->*c.command)();
    command->execute();
    // Execute may return before the copy has ended. The command stays busy until then, so the
    // sound and the notice are checked after that.
    ASSERT_TRUE(WaitFor([&] { return !command->busy(); }));
    EXPECT_EQ(copied, QStringList{c.expected});
    EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"copy"});
    EXPECT_EQ(shell->statusMessage(), Texts::Tr("copied"));
  }
}

TEST_F(HomeActionTest, NothingIsCopiedWithoutAnAddressOrAClipboard) {
  auto shell = MakeShell();
  shell->SetCopyToClipboard([this](const QString& text) {
    copied.append(text);
    return QtFuture::makeReadyFuture();
  });
  // The server runs but its tunnel is still connecting, so there is no address to copy or share
  // although a clipboard is present.
  Feed(*shell->home(), {WithServer(ServerRunning{"Friday lobby", 8, {}}).WithTunnelState(TunnelConnecting{})});
  shell->home()->copyHostCommand()->execute();
  shell->home()->shareCommand()->execute();
  // Gives a copy or share that was wrongly started the chance to finish, so that the empty lists
  // below mean something.
  testing::DrainEvents();
  EXPECT_TRUE(copied.isEmpty());
  EXPECT_TRUE(platform->Shared().empty());

  auto bare = MakeOnlineShell();
  // Replaces the recording function with an empty one: now there is an address but no clipboard.
  // The command must neither call the empty function nor claim that something was copied.
  bare->SetCopyToClipboard({});
  bare->home()->copyPortCommand()->execute();
  testing::DrainEvents();
  EXPECT_TRUE(copied.isEmpty());
  EXPECT_FALSE(bare->hasStatusMessage());
}

TEST_F(HomeActionTest, SharingFallsBackToTheClipboardWhereThePlatformCannotShare) {
  for (const bool platformShares : {true, false}) {
    SCOPED_TRACE(platformShares ? "the platform shares" : "the platform cannot share");
    platform->shareResult = platformShares;
    copied.clear();
    auto shell = MakeOnlineShell();
    // The platform belongs to the fixture and keeps its list over both rounds: the second round
    // starts at 1 and must end at 2.
    const std::size_t sharedBefore = platform->Shared().size();
    shell->home()->shareCommand()->execute();
    ASSERT_TRUE(WaitFor([&] { return !shell->home()->shareCommand()->busy(); }));
    testing::DrainEvents();
    const auto shared = platform->Shared();
    // The platform is asked in both rounds, even when it then answers that it cannot share; that
    // answer is what sends the text to the clipboard.
    ASSERT_EQ(shared.size(), sharedBefore + 1);
    const QString text = shared.back();
    EXPECT_EQ(text, Texts::Format("share_text", {"Friday lobby", "relay.example.net", "40123"}));
    // The expected text comes from the same template, so a template without places for the host
    // and port would pass the comparison above. This looks for the values themselves.
    EXPECT_TRUE(text.contains("relay.example.net") && text.contains("40123")) << text.toStdString();
    if (platformShares) {
      EXPECT_TRUE(copied.isEmpty());
    } else {
      EXPECT_EQ(copied, QStringList{text});
      EXPECT_TRUE(WaitFor([&] { return shell->statusMessage() == Texts::Tr("copied"); }));
    }
  }
}

TEST_F(HomeActionTest, DeletingAsksFirstAndOnlyAYesDeletes) {
  const core::ProfileEntry saved = AddProfile("Friday lobby");
  core::testing::WriteText(saved.dataFilePath, "the lobby's history");  // the server's data file goes with it
  auto shell = MakeShell();
  HomeViewModel& home = *shell->home();
  ASSERT_EQ(home.profiles().size(), 1);

  // "No" has to come first, because "yes" removes the profile that both rounds need.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    // Returns with the question still open, and the command stays busy until it is answered.
    home.deleteCommand()->execute(QVariant::fromValue(home.profiles().front()));
    auto* question = qobject_cast<ConfirmDialogViewModel*>(shell->overlay());
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->title(), Texts::Format("delete_question", {"Friday lobby"}));
    EXPECT_EQ(question->message(), Texts::Tr("delete_message"));
    EXPECT_TRUE(home.deleteCommand()->busy());
    (yes ? question->confirmCommand() : question->cancelCommand())->execute();
    ASSERT_TRUE(WaitFor([&] { return !home.deleteCommand()->busy(); }));
    const bool stillSaved = Services().profileStore().Find(saved.profile.id).has_value();
    // After "no" the profile, its data file and its row are all still there; after "yes" all three
    // are gone.
    EXPECT_EQ(stillSaved, !yes);
    EXPECT_EQ(std::filesystem::exists(saved.dataFilePath), !yes);
    // Waited for, because the list on the screen may follow the store a little later than the
    // command ends.
    EXPECT_TRUE(WaitFor([&] { return home.profiles().size() == (yes ? 0 : 1); }));
  }
  EXPECT_TRUE(home.isEmpty());
}

// Files the store skips (a backup copy, an id that leads elsewhere, broken JSON) are no rows: the profile is
// shown once, and deleting it leaves the copy as it is.
TEST_F(HomeActionTest, ProfileFilesTheStoreSkipsAreNotListed) {
  const core::ProfileEntry saved = AddProfile("Friday lobby");
  const std::filesystem::path profiles = std::filesystem::path(saved.dataFilePath).parent_path();
  // The copy holds the same id inside as the original, under another file name. Were it listed,
  // the profile would appear twice.
  std::filesystem::copy_file(profiles / (saved.profile.id + ".json"), profiles / (saved.profile.id + "-backup.json"));
  core::testing::WriteText(profiles / "evil.json",
                           R"({"id": "../../x", "name": "Evil", "createdAt": "2026-01-02T03:04:05+00:00"})");
  // Cut off after the opening brace, so reading it as JSON fails. The list must still show the
  // good profile next to it.
  core::testing::WriteText(profiles / "broken.json", "{");
  auto shell = MakeShell();
  HomeViewModel& home = *shell->home();
  ASSERT_EQ(home.profiles().size(), 1);
  EXPECT_EQ(home.profiles().front()->property("name").toString(), "Friday lobby");
  // Deleted through the store and not through the screen, so the row goes away only if the screen
  // follows changes of the store.
  Services().profileStore().Delete(saved.profile.id);
  EXPECT_TRUE(WaitFor([&] { return home.profiles().isEmpty(); }));
  EXPECT_TRUE(std::filesystem::exists(profiles / (saved.profile.id + "-backup.json")));
}

// --- A start pressed before the runtime is ready -----------------------------------------------------------

class HomeStartTest : public ViewModelTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result is
  // null for an empty list or a row of another type. Tests call it again after a start, to read
  // the row that the list holds at that moment.
  ProfileItemViewModel* OnlyProfile(HomeViewModel& home) {
    EXPECT_EQ(home.profiles().size(), 1);
    return home.profiles().isEmpty() ? nullptr : qobject_cast<ProfileItemViewModel*>(home.profiles().front());
  }
  // Wraps the item as a plain QObject pointer, the type the rows have in profiles().
  static QVariant Parameter(QObject* item) { return QVariant::fromValue(item); }
};

// One course of the preparation, split by the moment start is pressed. Either list may be empty,
// and the last fraction of a list is the one that the screen must end up showing.
struct EarlyStartCase {
  const char* name;
  std::vector<double> beforePress;  // fractions the preparation reports before start is pressed
  std::vector<double> afterPress;   // and after
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would print the raw
// bytes of the struct.
void PrintTo(const EarlyStartCase& c, std::ostream* os) { *os << c.name; }

class EarlyStartTest : public HomeStartTest, public ::testing::WithParamInterface<EarlyStartCase> {};

TEST_P(EarlyStartTest, TheStartShowsAtOnceAndTheRealStateTakesOver) {
  const EarlyStartCase& c = GetParam();
  // Two gates hold the preparation still: the first until the press has been checked, the second
  // until the later fractions have been seen. Without them it could finish before the test looked.
  Gate pressed;
  Gate ready;
  std::atomic<bool> reportedBefore{false};
  platform->prepare = [&c, &reportedBefore, pressed = pressed.Opened(),
                       ready = ready.Opened()](const PlatformServices::Progress& progress) {
    for (double fraction : c.beforePress) progress(fraction);
    // Set after the early fractions have been reported, so the test that waits for it can drain
    // the events and know that they have arrived.
    reportedBefore = true;
    WaitOpen(pressed);
    for (double fraction : c.afterPress) progress(fraction);
    WaitOpen(ready);
    return core::testing::DemoLayout();
  };
  AddProfile("Friday lobby");
  auto shell = std::make_unique<MainViewModel>(Services());
  HomeViewModel& home = *shell->home();
  ProfileItemViewModel* item = OnlyProfile(home);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(WaitFor([&] { return reportedBefore.load(); }));
  testing::DrainEvents();  // what was reported so far has reached the screen
  // Preparation alone does not count as a start: even with 0.35 reported, the screen stays idle
  // until the press.
  EXPECT_FALSE(home.status().isActive);

  // Every picture the screen shows from the press on.
  std::vector<ServerStatusView> shownSincePress;
  // Connected after the idle check and before the press, so the list holds no idle picture from
  // earlier. The loop at the end relies on that.
  QObject::connect(&home, &HomeViewModel::statusChanged, &home, [&] { shownSincePress.push_back(home.status()); });
  platform->ClearSounds();

  // The preparation is still blocked at its first gate, so the core cannot exist yet. Whatever is
  // shown next comes from the press itself.
  home.startCommand()->execute(Parameter(item));
  // At once, before the core exists.
  const ServerStatusView shown = home.status();
  EXPECT_TRUE(shown.isBusy);
  EXPECT_TRUE(shown.showProgress);
  EXPECT_FALSE(home.isIdle());
  EXPECT_EQ(shown.profileName, "Friday lobby");
  EXPECT_TRUE(item->isActive());
  EXPECT_TRUE(home.startCommand()->busy());
  // With nothing reported, the bar is indeterminate and the text is the general starting one. With
  // 0.1 and 0.35 reported before the press, the screen shows 0.35 at once, the latest fraction and
  // not the first.
  if (c.beforePress.empty()) {
    EXPECT_TRUE(shown.isIndeterminate);
    EXPECT_EQ(shown.statusText, Texts::Tr("status_starting"));
  } else {
    EXPECT_FALSE(shown.isIndeterminate);
    EXPECT_DOUBLE_EQ(shown.progress, c.beforePress.back());
    EXPECT_EQ(shown.statusText, Texts::Tr("status_preparing"));
  }

  pressed.Open();
  if (!c.afterPress.empty()) {
    const double last = c.afterPress.back();
    // Exact comparison works because the fraction is handed on unchanged: 0.7 goes in and 0.7 is
    // shown. The preparation waits at the second gate, so this picture cannot be overtaken.
    EXPECT_TRUE(WaitFor([&] { return !home.status().isIndeterminate && home.status().progress == last; }));
    EXPECT_TRUE(home.status().isBusy);
  }

  ready.Open();
  ASSERT_TRUE(WaitFor([&] { return home.status().isRunning; }, 30000)) << home.status().statusText.toStdString();
  EXPECT_EQ(home.status().statusText, Texts::Tr("status_running"));
  EXPECT_DOUBLE_EQ(home.status().progress, 1.0);
  EXPECT_TRUE(WaitFor([&] { return OnlyProfile(home)->isActive(); }));
  EXPECT_TRUE(WaitFor([&] { return !home.startCommand()->busy(); }));
  EXPECT_TRUE(home.problem().isEmpty());
  // From the press until the server ran, the screen never fell back to idle, and it was heard once.
  for (const ServerStatusView& view : shownSincePress) {
    // An idle picture could slip in while the core takes over, since its first snapshots still
    // have a stopped server.
    EXPECT_TRUE(view.isActive) << "the start showed idle on its way: " << view.statusText.toStdString();
  }
  // A single "online" also rules out an "offline" or a second "online" at the hand-over from the
  // pressed start to the real state.
  EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"online"});

  home.stopCommand()->execute();
  ASSERT_TRUE(WaitFor([&] { return home.isIdle(); }, 30000));
  // The press made use of the preparation that was already under way and did not begin a second
  // one.
  EXPECT_EQ(platform->preparations, 1);
}

// The names become part of the test names, so GoogleTest needs them to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyStartTest,
                         ::testing::Values(EarlyStartCase{"NothingReported", {}, {}},
                                           EarlyStartCase{"ReportedBeforeThePress", {0.1, 0.35}, {}},
                                           EarlyStartCase{"ReportedAfterThePress", {}, {0.7}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeStartTest, AFailedPreparationIsShownAndLeavesTheProfilesAlone) {
  Gate ready;
  // The return type is spelled out because the body never returns. It would be deduced as void,
  // and the lambda could then not be stored as a function that yields a layout.
  platform->prepare = [ready = ready.Opened()](const PlatformServices::Progress& progress) -> core::RuntimeLayout {
    progress(0.2);
    WaitOpen(ready);
    throw std::runtime_error("the runtime bundle is missing");
  };
  AddProfile("Friday lobby");
  // A separate store on the same directory gives the state before the start, independent of the
  // objects the application holds.
  const auto savedBefore = core::ProfileStore(core::AppPaths(dataDirectory.Path())).List();
  auto shell = std::make_unique<MainViewModel>(Services());
  HomeViewModel& home = *shell->home();
  ProfileItemViewModel* item = OnlyProfile(home);
  ASSERT_NE(item, nullptr);

  home.startCommand()->execute(QVariant::fromValue<QObject*>(item));
  EXPECT_TRUE(home.status().isBusy);
  ready.Open();

  // Both conditions are needed: the problem text may appear before the command has ended, and the
  // checks below expect everything to be over.
  ASSERT_TRUE(WaitFor([&] { return !home.problem().isEmpty() && !home.startCommand()->busy(); }));
  EXPECT_TRUE(home.problem().contains("the runtime bundle is missing")) << home.problem().toStdString();
  ASSERT_TRUE(WaitFor([&] { return home.isIdle(); }));
  EXPECT_FALSE(home.status().isBusy);
  EXPECT_FALSE(home.status().showProgress);

  // Nothing about the profile was touched: not its file, not its last use, not the settings.
  testing::DrainEvents();
  // Read through new objects again, so the comparison sees what lies in the directory and not what
  // the running services remember.
  const auto profiles = core::ProfileStore(core::AppPaths(dataDirectory.Path())).List();
  EXPECT_EQ(profiles, savedBefore);
  EXPECT_FALSE(core::SettingsService(core::AppPaths(dataDirectory.Path())).Current().lastProfileId.has_value());
  ASSERT_EQ(home.profiles().size(), 1);
  EXPECT_EQ(OnlyProfile(home)->name(), "Friday lobby");
  EXPECT_FALSE(OnlyProfile(home)->isActive());
  // A failed preparation leaves no session manager behind, not even a half-built one.
  EXPECT_EQ(Services().SessionOrNull(), nullptr);
}

TEST_F(HomeStartTest, AScreenDroppedBeforeTheCoreAnswersIsNeverCalled) {
  Gate ready;
  platform->prepare = [ready = ready.Opened()](const PlatformServices::Progress& progress) {
    progress(0.4);
    WaitOpen(ready);
    return core::testing::DemoLayout();
  };
  AddProfile("Friday lobby");
  {
    // The inner scope ends the shell while the preparation is blocked and the start is still
    // pending. A later answer then finds no screen to go to.
    auto shell = std::make_unique<MainViewModel>(Services());
    HomeViewModel& home = *shell->home();
    home.startCommand()->execute(QVariant::fromValue(home.profiles().front()));
    EXPECT_TRUE(home.status().isBusy);
  }
  // Runs the events left over from the destroyed screen first, before the core is allowed to
  // become ready.
  testing::DrainEvents();
  ready.Open();
  // Waits for the core itself, as no screen is left to watch. Once this has finished, a forgotten
  // start would have had its cue.
  QFuture<core::SessionManager*> started = Services().EnsureStartedAsync();
  ASSERT_TRUE(WaitFor([&] { return started.isFinished(); }));
  testing::DrainEvents();
  // A start made by mistake could still be on its way, so it gets a moment to show up in the
  // snapshot before its absence is checked.
  QTest::qWait(100);
  // The start of the dropped screen was never made.
  core::SessionManager* manager = started.result();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->Snapshot().IsServerActive());
  // The entry is checked as well because the core records it before launching the server, so it
  // would betray a start that had only just begun.
  EXPECT_FALSE(manager->Snapshot().activeEntry.has_value());
}

// --- A real start, the console, a stop ---------------------------------------------------------------------

TEST_F(HomeStartTest, AStartedServerRunsTakesConsoleCommandsAndStops) {
  const core::ProfileEntry saved = AddProfile("Friday lobby");
  auto shell = std::make_unique<MainViewModel>(Services());
  HomeViewModel& home = *shell->home();
  ProfileItemViewModel* item = OnlyProfile(home);
  ASSERT_NE(item, nullptr);
  // The core is ready before the press this time.
  ASSERT_TRUE(WaitFor([&] { return Services().SessionOrNull() != nullptr; }));
  // The manager may exist slightly before the screen has heard of it; this lets that news arrive
  // before the press.
  testing::DrainEvents();
  std::vector<ServerStatusView> shownSincePress;
  QObject::connect(&home, &HomeViewModel::statusChanged, &home, [&] { shownSincePress.push_back(home.status()); });
  platform->ClearSounds();

  home.startCommand()->execute(QVariant::fromValue<QObject*>(item));
  ASSERT_TRUE(WaitFor([&] { return home.status().isRunning; }, 30000)) << home.status().statusText.toStdString();
  // The same rule as for an early press, on the other path: here the core takes the start
  // directly, and its first snapshots must not show as idle either.
  for (const ServerStatusView& view : shownSincePress) {
    EXPECT_TRUE(view.isActive) << "the start showed idle on its way: " << view.statusText.toStdString();
  }
  EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"online"});
  EXPECT_EQ(home.status().profileName, "Friday lobby");
  // No one has joined yet, and the demo server has eight places.
  EXPECT_EQ(home.status().occupancyText, "0/8");
  EXPECT_TRUE(OnlyProfile(home)->isActive());
  EXPECT_EQ(home.status().kind, StatusKind::Running);
  // Nothing listens where the relay should be: the address is pending, with the reason.
  EXPECT_TRUE(WaitFor([&] { return home.status().tunnelPending; }));
  EXPECT_FALSE(home.status().hasPublicAddress());
  EXPECT_FALSE(home.status().tunnelText.isEmpty());
  EXPECT_TRUE(home.problem().isEmpty());

  // The platform saw the snapshots the core published, the running one among them.
  const auto snapshots = platform->Snapshots();
  // Looks for a running snapshot anywhere in the list, since the tunnel's attempts can add further
  // ones before and after it.
  EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [](const SessionSnapshot& s) {
    return std::holds_alternative<ServerRunning>(s.serverState);
  }));

  shell->home()->openConsoleCommand()->execute();
  // The cast fails if the page shown is not a console, and the assertion below then stops the test
  // before the pointer is used.
  auto* console = qobject_cast<ConsoleViewModel*>(shell->currentPage());
  ASSERT_NE(console, nullptr);
  EXPECT_GT(console->lines()->count(), 0);  // the start-up lines of the server
  QSignalSpy appended(console, &ConsoleViewModel::lineAppended);
  console->setInput("say hello");
  ASSERT_TRUE(console->submitCommand()->canExecute());
  console->submitCommand()->execute();
  EXPECT_EQ(console->input(), "");
  EXPECT_FALSE(console->submitCommand()->canExecute());
  // Counts exact matches, so a line that was shown twice would be noticed, which a plain search
  // would miss.
  auto shows = [console](const QString& text) {
    const auto& lines = console->lines()->Lines();
    return std::count(lines.begin(), lines.end(), text);
  };
  // The server's reply is what is waited for: it proves that the command went through to the
  // process and back, while the echo below could appear without a server.
  ASSERT_TRUE(WaitFor([&] { return shows("[server] hello") == 1; }))
      << console->lines()->lineAt(console->lines()->count() - 1).toStdString();
  EXPECT_EQ(shows("> say hello"), 1);
  EXPECT_GE(appended.count(), 1);

  // Leaves the console page, so the console pointer and the helpers built on it are not used from
  // here on.
  EXPECT_TRUE(shell->tryGoBack());
  EXPECT_EQ(shell->currentPage(), &home);

  home.stopCommand()->execute();
  ASSERT_TRUE(WaitFor([&] { return home.isIdle(); }, 30000));
  // A requested stop must end as idle without the failed mark, which belongs to a server that
  // exited.
  EXPECT_FALSE(home.status().isFailed);
  EXPECT_FALSE(OnlyProfile(home)->isActive());
  EXPECT_TRUE(WaitFor([&] { return !home.stopCommand()->busy(); }));
  // The list was cleared before the press, so this covers the whole run: one sound for the start,
  // one for the stop, and none for the console or the way back.
  EXPECT_EQ(platform->Sounds(), (std::vector<std::string>{"online", "offline"}));

  // The start was recorded as the profile's last use.
  const auto stored = Services().profileStore().Find(saved.profile.id);
  // The id from before the start must still lead to a profile, as the last use is written into the
  // same entry.
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->profile.lastUsedAt.has_value());
}

}  // namespace
}  // namespace quorvel::app
