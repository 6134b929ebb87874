// The service container: one runtime preparation per process, whose outcome (a manager, or a failure) every
// caller shares; and the desktop lifetime, which turns a close while a server runs into a graceful stop.
#include <gtest/gtest.h>

#include <QPromise>
#include <QSignalSpy>
#include <atomic>
#include <stdexcept>
#include <string>

#include "app_services.h"
#include "desktop_lifetime.h"
#include "home_view_model.h"
#include "main_view_model.h"
#include "quorvel/core/errors.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using testing::Gate;
using testing::ViewModelTest;
using testing::WaitFor;
using testing::WaitOpen;

// Turns the exception stored in a future into its text, since result() rethrows it. On an
// unfinished future result() would block, so the tests wait for the end first. The fixed text for
// success differs from the expected message, so an unexpected success fails the comparison.
std::string FailureText(QFuture<core::SessionManager*> future) {
  try {
    future.result();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

class AppServicesTest : public ViewModelTest {};

TEST_F(AppServicesTest, BeforeInitializeThereIsNoContainer) {
  // Drops any container that already exists, so the two checks below start from none.
  AppServices::Shutdown();
  EXPECT_EQ(AppServices::CurrentOrNull(), nullptr);
  EXPECT_THROW(AppServices::Current(), core::InvalidOperationError);

  AppServices& services = Services();
  EXPECT_EQ(&AppServices::Current(), &services);
  EXPECT_EQ(AppServices::CurrentOrNull(), &services);
  // A later Initialize keeps the first platform.
  testing::ScriptedPlatform other(dataDirectory.Path());
  EXPECT_EQ(&AppServices::Initialize(other), &services);
  EXPECT_EQ(&services.platform(), platform.get());
  EXPECT_EQ(services.SessionOrNull(), nullptr);
  EXPECT_EQ(platform->preparations, 0);  // nothing is prepared until somebody asks
}

TEST_F(AppServicesTest, TwoCallersShareOnePreparationAndOneManager) {
  Gate ready;
  // The preparation reports once and then blocks on the gate, which keeps it unfinished while both
  // callers ask. Without the gate it could end before the second call, and the sharing of a
  // running preparation would go untested.
  platform->prepare = [ready = ready.Opened()](const PlatformServices::Progress& progress) {
    progress(0.5);
    WaitOpen(ready);
    return core::testing::DemoLayout();
  };
  AppServices& services = Services();
  QFuture<core::SessionManager*> first = services.EnsureStartedAsync();
  QFuture<core::SessionManager*> second = services.EnsureStartedAsync();
  EXPECT_FALSE(first.isFinished());
  EXPECT_EQ(services.SessionOrNull(), nullptr);  // never waits

  ready.Open();
  // An assertion rather than an expectation: result() below would block for good on a future that
  // never finishes.
  ASSERT_TRUE(WaitFor([&] { return first.isFinished() && second.isFinished(); }));
  core::SessionManager* manager = first.result();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(second.result(), manager);
  EXPECT_EQ(services.SessionOrNull(), manager);
  EXPECT_EQ(services.StartupFailure(), nullptr);

  // A caller after the start-up gets the same manager at once.
  QFuture<core::SessionManager*> later = services.EnsureStartedAsync();
  // Checked without waiting, because the future must already be finished when the call returns.
  EXPECT_TRUE(later.isFinished());
  EXPECT_EQ(later.result(), manager);
  // Three calls were made in all, two during the preparation and one after it, and the count is
  // still 1.
  EXPECT_EQ(platform->preparations, 1);
}

TEST_F(AppServicesTest, AFailedPreparationIsEveryCallersAndFinal) {
  Gate ready;
  // The return type is spelled out because the body only throws, and would otherwise be deduced as
  // void.
  platform->prepare = [ready = ready.Opened()](const PlatformServices::Progress&) -> core::RuntimeLayout {
    WaitOpen(ready);
    throw std::runtime_error("the runtime bundle is missing");
  };
  AppServices& services = Services();
  QFuture<core::SessionManager*> first = services.EnsureStartedAsync();
  QFuture<core::SessionManager*> second = services.EnsureStartedAsync();
  ready.Open();
  ASSERT_TRUE(WaitFor([&] { return first.isFinished() && second.isFinished(); }));
  EXPECT_EQ(FailureText(first), "the runtime bundle is missing");
  EXPECT_EQ(FailureText(second), "the runtime bundle is missing");
  EXPECT_EQ(services.SessionOrNull(), nullptr);
  EXPECT_NE(services.StartupFailure(), nullptr);

  // Asking again neither prepares again nor succeeds.
  QFuture<core::SessionManager*> later = services.EnsureStartedAsync();
  // Waits here, unlike the successful case: the test requires the same failure for a late caller,
  // but not that its future is finished on return.
  ASSERT_TRUE(WaitFor([&] { return later.isFinished(); }));
  EXPECT_EQ(FailureText(later), "the runtime bundle is missing");
  // Keeps the event loop running for 100 ms, so that a second preparation started late would have
  // time to show up in the count.
  QTest::qWait(100);
  EXPECT_EQ(platform->preparations, 1);
  EXPECT_EQ(services.SessionOrNull(), nullptr);
}

TEST_F(AppServicesTest, ThePreparationProgressReachesItsSubscribers) {
  platform->prepare = [](const PlatformServices::Progress& progress) {
    for (double fraction : {0.25, 0.5, 1.0}) progress(fraction);
    return core::testing::DemoLayout();
  };
  AppServices& services = Services();
  std::mutex gate;
  std::vector<double> seen;
  // Subscribed before the start, because this preparation has no gate and could report all its
  // fractions before a later subscriber was added. The mutex guards the vector, as the callback
  // may run on a thread other than the test's.
  core::EventSubscription subscription = services.PreparationProgress().Subscribe([&](double fraction) {
    std::lock_guard lock(gate);
    seen.push_back(fraction);
  });
  QFuture<core::SessionManager*> started = services.EnsureStartedAsync();
  ASSERT_TRUE(WaitFor([&] { return started.isFinished(); }));
  // Ends the subscription before the vector is read without the lock; the preparation has finished
  // by then too.
  subscription.Reset();
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5, 1.0}));
}

// --- The desktop lifetime ----------------------------------------------------------------------------------

// A session the test drives: whether it is active, and a stop whose end the test decides.
struct ScriptedSession {
  bool active = true;
  int stops = 0;
  int kills = 0;
  // A promise can be finished only once, so each case that stops a server needs a session of its
  // own.
  std::shared_ptr<QPromise<void>> stop = std::make_shared<QPromise<void>>();

  // The functions capture this session by pointer, so it must outlive the lifetime that holds
  // them; the tests declare it first for that reason.
  SessionControl Control() {
    return {[this] { return active; },
            [this] {
              ++stops;
              stop->start();
              return stop->future();
            },
            [this] { ++kills; }};
  }
};

TEST(DesktopLifetimeTest, WithNoServerRunningTheWindowClosesAtOnce) {
  ScriptedSession session;
  session.active = false;
  DesktopLifetime lifetime(session.Control());
  QSignalSpy exits(&lifetime, &DesktopLifetime::exitRequested);
  QSignalSpy stopping(&lifetime, &DesktopLifetime::stoppingChanged);
  EXPECT_FALSE(lifetime.interceptClose());
  EXPECT_FALSE(lifetime.stopping());
  EXPECT_EQ(session.stops, 0);
  EXPECT_EQ(stopping.count(), 0);
  // Delivers pending events, so that an exit signal queued by mistake would be counted below.
  testing::DrainEvents();
  EXPECT_EQ(exits.count(), 0);
}

TEST(DesktopLifetimeTest, ACloseWhileAServerRunsWaitsForItsStop) {
  struct Case {
    const char* name;
    bool stopFails;
    int exitCode;
    int kills;
  };
  // In the failing case the stop's exception leads to one kill and exit code 1, the value of
  // kExitAfterKill; in the other the code is 0 and nothing is killed.
  const Case cases[] = {{"the stop succeeds", false, 0, 0}, {"the stop fails", true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session;
    DesktopLifetime lifetime(session.Control());
    QSignalSpy exits(&lifetime, &DesktopLifetime::exitRequested);
    QSignalSpy stopping(&lifetime, &DesktopLifetime::stoppingChanged);

    EXPECT_TRUE(lifetime.interceptClose());
    EXPECT_TRUE(lifetime.stopping());
    EXPECT_EQ(stopping.count(), 1);
    // A second close while the stop runs waits too, and does not stop again.
    EXPECT_TRUE(lifetime.interceptClose());
    EXPECT_EQ(session.stops, 1);
    testing::DrainEvents();
    EXPECT_EQ(exits.count(), 0);  // not before the stop has ended

    if (c.stopFails) {
      // The exception has to be stored before finish(), since a finished promise ignores it.
      // Storing it does not complete the future, so the finish() below is needed in both cases.
      session.stop->setException(std::make_exception_ptr(std::runtime_error("the server did not answer")));
    }
    session.stop->finish();
    ASSERT_TRUE(WaitFor([&] { return exits.count() > 0; }));
    // The wait above ends at the first exit signal; draining once more gives a duplicate the
    // chance to appear before the exact count is checked.
    testing::DrainEvents();
    ASSERT_EQ(exits.count(), 1);
    EXPECT_EQ(exits.at(0).at(0).toInt(), c.exitCode);
    EXPECT_EQ(session.kills, c.kills);
    // The flag stays set after the exit request, on success and failure alike, so a further close
    // would still be held back.
    EXPECT_TRUE(lifetime.stopping());
  }
}

class DesktopLifetimeSessionTest : public ViewModelTest {};

TEST_F(DesktopLifetimeSessionTest, TheRealSessionIsStoppedBeforeTheWindowCloses) {
  AddProfile("Friday lobby");
  auto shell = std::make_unique<MainViewModel>(Services());
  // Made before the server starts. The control asks for the manager on each call, so this same
  // lifetime sees the running server later on.
  DesktopLifetime lifetime(SessionControl::Of(Services()));
  EXPECT_FALSE(lifetime.interceptClose());  // nothing runs yet

  HomeViewModel& home = *shell->home();
  ASSERT_EQ(home.profiles().size(), 1);
  home.startCommand()->execute(QVariant::fromValue(home.profiles().front()));
  // The close is tried only once the view model reports a running server, so the stop below acts
  // on one that has really started.
  ASSERT_TRUE(WaitFor([&] { return home.status().isRunning; }, 30000));

  QSignalSpy exits(&lifetime, &DesktopLifetime::exitRequested);
  EXPECT_TRUE(lifetime.interceptClose());
  // The stop runs on a worker and its result arrives through a continuation, so the signal has to
  // be waited for.
  ASSERT_TRUE(WaitFor([&] { return exits.count() > 0; }, 30000));
  // Code 0 shows that the graceful path was taken, as the kill path reports 1.
  EXPECT_EQ(exits.at(0).at(0).toInt(), 0);
  core::SessionManager* manager = Services().SessionOrNull();
  ASSERT_NE(manager, nullptr);
  // This is the same question interceptClose() asks, so another close would no longer find an
  // active server. The supervisor's state is checked separately, to show that the server ended as
  // stopped.
  EXPECT_FALSE(manager->Snapshot().IsServerActive());
  EXPECT_TRUE(std::holds_alternative<core::ServerStopped>(manager->Supervisor().State()));
  // Polled rather than checked at once, because the view model may learn of the stop later than
  // the manager does.
  EXPECT_TRUE(WaitFor([&] { return home.isIdle(); }));
}

}  // namespace
}  // namespace quorvel::app
