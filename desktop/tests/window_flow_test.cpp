// The real window, driven the way a person drives it: the application's own QML on the offscreen platform, a
// real quorvel-relay, the demo server's runtime bundle, and a remote client joining through the public address.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "app.h"
#include "app_services.h"
#include "child_process.h"
#include "console_view_model.h"
#include "desktop_lifetime.h"
#include "desktop_platform_services.h"
#include "main_view_model.h"
#include "quorvel/core/services/localizer.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/core/storage/profile_store.h"
#include "session_test_support.h"
#include "status_scene.h"
#include "temporary_directory.h"
#include "texts.h"
#include "theme.h"
#include "window_driver.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing::BinDirectory;
using core::testing::FreeLoopbackPort;
using core::testing::LobbyClient;
using core::testing::TemporaryDirectory;
using e2e::ChildProcess;
using testing::WindowDriver;
using Clock = std::chrono::steady_clock;

// Each test gets its own directory, relay process, platform services, application window and
// driver, built in that order because each of the later ones uses an earlier one. The tests act
// through Ui() and check either what the window shows or, through Shell() and the process-wide
// AppServices::Current(), the state behind it.
class WindowFlowTest : public ::testing::Test {
 protected:
  // The relay address and the cache directory go into the environment first, so they are in place
  // for anything that reads them while the platform services and the application are built. The
  // last argument, 1, replaces values inherited from the shell.
  void SetUp() override {
    ::setenv("QUORVEL_RELAY", StartRelay().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.Path() / "cache").c_str(), 1);
    platform_ = std::make_unique<DesktopPlatformServices>(DesktopOptions{dir_.Path() / "data", QUORVEL_DEMO_BUNDLE});
    desktop_ = std::make_unique<app::DesktopApp>(*platform_);
    driver_ = std::make_unique<WindowDriver>(desktop_->Window());
    // A fatal failure here, or the exception from StartRelay, makes gtest skip the test body but
    // still run TearDown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desktop_->Window()));
  }

  // Takes things down in reverse order of use: the driver holds a plain pointer to the window, and
  // the application was built on a reference to the platform services, so those go last. The relay
  // is not reset here and keeps running until the fixture itself is destroyed.
  void TearDown() override {
    driver_.reset();
    desktop_.reset();
    app::AppServices::Shutdown();
    platform_.reset();
    ::unsetenv("QUORVEL_RELAY");
    ::unsetenv("XDG_CACHE_HOME");
  }

  // Starts the relay on a control port that the system picks (port 0), then reads the real address
  // and the pin from its output. Returns them as one string, the address, a "#" and the pin, which
  // SetUp puts into QUORVEL_RELAY.
  std::string StartRelay() {
    int first = FreeLoopbackPort();
    // Keeps the end of the range, first + 20, at or below 65535: a free port of 65535 becomes
    // 65435 and gives the range 65435-65455, while 65000 stays and ends at 65020.
    if (first > 65000) first -= 100;
    relay_ = std::make_unique<ChildProcess>(
        BinDirectory() / "quorvel-relay",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--public-host", "127.0.0.1", "--public-bind", "127.0.0.1",
                                 "--port-range", std::to_string(first) + "-" + std::to_string(first + 20),
                                 "--state-dir", (dir_.Path() / "relay").string()},
        dir_.Path() / "relay.err");
    std::string pin, listening;
    // One deadline covers both lines, however many others come between them. ReadLine also returns
    // nothing when the output ends, so a relay that exits early fails the test at once instead of
    // after 30 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pin.empty() || listening.empty()) {
      const auto line = relay_->ReadLine(deadline);
      if (!line) throw std::runtime_error("the relay did not start");
      // rfind with position 0 matches only at the start of the line, so this is a prefix test; 5
      // and 11 are the lengths of the two prefixes. The lines may come in either order, and others
      // are passed over.
      if (line->rfind("pin: ", 0) == 0) pin = line->substr(5);
      if (line->rfind("listening: ", 0) == 0) listening = line->substr(11);
    }
    return listening + "#" + pin;
  }

  WindowDriver& Ui() { return *driver_; }
  app::MainViewModel& Shell() { return desktop_->Shell(); }

  // The lines the console shows now.
  QStringList ConsoleLines() {
    // The cast gives null while another page is open. The list is then empty, which lets
    // ConsoleShows be polled before the console page is there.
    auto* console = qobject_cast<app::ConsoleViewModel*>(Shell().currentPage());
    QStringList lines;
    if (console == nullptr) return lines;
    for (const auto& line : console->lines()->Lines()) lines.append(line);
    return lines;
  }

  bool ConsoleShows(const QString& text) {
    for (const auto& line : ConsoleLines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }

  // Declared first so that it is destroyed last: the relay keeps its state and its error output in
  // this directory and is killed when relay_ goes.
  TemporaryDirectory dir_;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<DesktopPlatformServices> platform_;
  std::unique_ptr<app::DesktopApp> desktop_;
  std::unique_ptr<WindowDriver> driver_;
};

TEST_F(WindowFlowTest, CreateStartJoinConsoleAndStopWithTheMouse) {
  Ui().Shot("01-empty");
  QQuickItem* add = Ui().WaitFor("addFirstProfileButton");
  ASSERT_NE(add, nullptr);
  Ui().Click(add);

  QQuickItem* name = Ui().WaitFor("nameField");
  ASSERT_NE(name, nullptr);
  Ui().Click(name);
  // The click gave the field the focus; Ctrl+A selects whatever name it already holds, so the
  // typed text replaces it instead of being added to it.
  Ui().Key(Qt::Key_A, Qt::ControlModifier);
  Ui().Type("Window lobby");
  Ui().Click(Ui().Find("optionBList_1"));
  Ui().Shot("02-new-profile");
  Ui().Click(Ui().Find("createButton"));

  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  EXPECT_TRUE(Ui().ShowsText("Window lobby", Ui().Find("profileRow_0")));
  Ui().Shot("03-profiles");
  // The search starts at the row, so the button pressed is the one that belongs to this profile.
  Ui().Click(Ui().Find("startButton", Ui().Find("profileRow_0")));

  // Running, with the public address on screen.
  ASSERT_TRUE(Ui().WaitUntil([&] {
    // Waits for both texts, since the port is read as a number right afterwards and an empty text
    // would give 0.
    return Ui().TextOf("statusText") == app::Texts::Tr("status_running") && !Ui().TextOf("portText").isEmpty();
  })) << Ui().TextOf("statusText").toStdString()
      << " / " << Ui().TextOf("problemText").toStdString();
  // This is the address given to the relay as --public-host, so the window shows the relay's
  // public side.
  EXPECT_EQ(Ui().TextOf("hostText"), "127.0.0.1");
  const int port = Ui().TextOf("portText").toInt();
  ASSERT_GT(port, 0);

  // A remote client joins through the relay and its name appears in the list.
  LobbyClient alice(port, "alice");
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().ShowsText("alice", Ui().Find("sessionPanel")); }));
  Ui().Shot("04-running");

  // The console: the command goes to the server and comes back in its lines.
  Ui().Click(Ui().Find("consoleButton"));
  QQuickItem* input = Ui().WaitFor("consoleInput");
  ASSERT_NE(input, nullptr);
  Ui().Click(input);
  Ui().Type("say hello");
  Ui().Key(Qt::Key_Return);
  ASSERT_TRUE(Ui().WaitUntil([&] { return ConsoleShows("hello"); })) << ConsoleLines().join('\n').toStdString();
  // The input is emptied once the command is sent. TextOf reads the "text" property, so it serves
  // for an input field as well as for a label.
  EXPECT_TRUE(Ui().TextOf("consoleInput").isEmpty());
  Ui().Shot("05-console");

  Ui().Click(Ui().Find("backButton"));
  ASSERT_NE(Ui().WaitFor("stopButton"), nullptr);
  Ui().Click(Ui().Find("stopButton"));
  // The session panel is on screen only while there is a session to show, so its disappearance
  // marks the end of the stop.
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("sessionPanel") == nullptr; }));
  EXPECT_NE(Ui().Find("startButton"), nullptr);
  Ui().Shot("06-stopped");
}

TEST_F(WindowFlowTest, SettingsAreChangedWithTheMouseAndSavedAtOnce) {
  Ui().Click(Ui().WaitFor("settingsButton"));
  ASSERT_NE(Ui().WaitFor("increaseButton"), nullptr);
  // The expected values are worked out from what the screen and the service hold beforehand, so
  // the test does not depend on the default settings.
  const QString before = Ui().TextOf("capacityText");
  Ui().Click(Ui().Find("increaseButton"));
  EXPECT_EQ(Ui().TextOf("capacityText").toInt(), before.toInt() + 1);
  Ui().Click(Ui().Find("themeList_2"));
  // The drawn switches: a click on one, and Space on another that has the focus from the keyboard.
  const core::AppSettings old = app::AppServices::Current().settingsService().Current();
  Ui().Click(Ui().Find("soundSwitchBox"));
  ASSERT_TRUE(Ui().TabTo("keepAwakeSwitchBox"));
  Ui().Key(Qt::Key_Space);
  Ui().Shot("07-settings");
  // Read with no confirming step in between: each change must have reached the settings service by
  // the time its click or key press returns.
  const core::AppSettings saved = app::AppServices::Current().settingsService().Current();
  EXPECT_EQ(saved.capacity, before.toInt() + 1);
  EXPECT_EQ(saved.theme, core::ThemeChoice::kDark);
  EXPECT_EQ(saved.soundEffects, !old.soundEffects);
  EXPECT_EQ(saved.keepAwake, !old.keepAwake);
  // The switch that nobody touched must keep its value, which shows that the click and the key
  // press reached just the controls they were meant for.
  EXPECT_EQ(saved.autoRestart, old.autoRestart);
  Ui().Key(Qt::Key_Escape);
  EXPECT_NE(Ui().WaitFor("addFirstProfileButton"), nullptr);
}

TEST_F(WindowFlowTest, APressOnTheSunOrTheMoonSwitchesTheThemeAndSavesIt) {
  auto* scene = qobject_cast<app::StatusScene*>(Ui().WaitFor("statusScene"));
  ASSERT_NE(scene, nullptr);
  // Starts from the light theme whatever the default is, because the first pass below expects
  // dark() to be false.
  app::ApplyTheme(static_cast<int>(core::ThemeChoice::kLight));
  // The first pass goes from light to dark and the second from dark to light. The theme is
  // therefore light again at the end, which the last check of this test relies on.
  for (const auto& [wasDark, expected] :
       {std::pair{false, core::ThemeChoice::kDark}, std::pair{true, core::ThemeChoice::kLight}}) {
    SCOPED_TRACE(wasDark);
    // The sun or moon is where the last frame drew it.
    ASSERT_TRUE(Ui().WaitUntil([&] { return !scene->ToggleArea().isEmpty(); }));
    ASSERT_EQ(app::Theme::Instance().dark(), wasDark);
    // WindowDriver::Click would press the middle of the whole scene, but the target is just a part
    // of it, so its centre is mapped to window coordinates and pressed directly.
    const QPointF centre = scene->mapToScene(scene->ToggleArea().center());
    QTest::mouseClick(Ui().Window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    EXPECT_TRUE(Ui().WaitUntil([&] { return app::Theme::Instance().dark() != wasDark; }));
    EXPECT_EQ(app::AppServices::Current().settingsService().Current().theme, expected);
    QTest::qWait(100);  // the next frames draw the other body where the first was
  }
  // A press beside it changes nothing.
  QTest::mouseClick(Ui().Window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, Ui().Window()->height() / 2));
  // That nothing happens cannot be polled for, so a wrong switch gets a short time to show itself
  // before the check.
  QTest::qWait(50);
  EXPECT_FALSE(app::Theme::Instance().dark());
}

TEST_F(WindowFlowTest, TheWholeFlowWorksFromTheKeyboardAlone) {
  ASSERT_TRUE(Ui().TabTo("addFirstProfileButton"));
  Ui().Key(Qt::Key_Return);
  ASSERT_NE(Ui().WaitFor("nameField"), nullptr);
  ASSERT_TRUE(Ui().TabTo("nameField"));
  Ui().Key(Qt::Key_A, Qt::ControlModifier);
  Ui().Type("Keyboard lobby");
  // Tab moves the focus forward from the name field, and TabTo stops as soon as the focused item
  // or one of its parents has this name.
  ASSERT_TRUE(Ui().TabTo("optionCList_2"));
  Ui().Key(Qt::Key_Space);
  ASSERT_TRUE(Ui().TabTo("createButton"));
  Ui().Key(Qt::Key_Return);

  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  ASSERT_TRUE(Ui().TabTo("startButton"));
  // Buttons have to answer to both keys: Return pressed the create button above, and Space presses
  // this one.
  Ui().Key(Qt::Key_Space);
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().TextOf("statusText") == app::Texts::Tr("status_running"); }))
      << Ui().TextOf("problemText").toStdString();

  ASSERT_TRUE(Ui().TabTo("consoleButton"));
  Ui().Key(Qt::Key_Return);
  ASSERT_NE(Ui().WaitFor("consoleInput"), nullptr);
  ASSERT_TRUE(Ui().TabTo("consoleInput"));
  Ui().Type("say typed");
  // Key_Enter is the keypad's key, a different code from the Key_Return that sends the command in
  // the mouse test; the console input has to take both.
  Ui().Key(Qt::Key_Enter);
  ASSERT_TRUE(Ui().WaitUntil([&] { return ConsoleShows("typed"); }));
  Ui().Key(Qt::Key_Escape);
  ASSERT_NE(Ui().WaitFor("stopButton"), nullptr);

  ASSERT_TRUE(Ui().TabTo("stopButton"));
  Ui().Key(Qt::Key_Return);
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("sessionPanel") == nullptr; }));
}

TEST_F(WindowFlowTest, ClosingWhileAServerRunsStopsItGracefullyThenExitsWithZero) {
  Ui().Click(Ui().WaitFor("addFirstProfileButton"));
  Ui().Click(Ui().WaitFor("createButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  Ui().Click(Ui().Find("startButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().TextOf("statusText") == app::Texts::Tr("status_running"); }));

  // The spy has to exist before the close is requested, as it records only signals emitted after
  // it was connected.
  QSignalSpy exits(&desktop_->Lifetime(), &app::DesktopLifetime::exitRequested);
  desktop_->RequestClose();
  EXPECT_TRUE(desktop_->Window()->isVisible()) << "the window stays while the server stops";
  // The shorter limit of 5 seconds asks for the curtain to come up promptly, while the stop itself
  // may take the full step time-out.
  EXPECT_NE(Ui().WaitFor("stoppingCurtain", 5000), nullptr);
  Ui().Shot("08-stopping");
  ASSERT_TRUE(Ui().WaitUntil([&] { return exits.count() == 1; }));
  // The first at(0) picks the first emission of the signal, the second its first argument, the
  // exit code.
  EXPECT_EQ(exits.at(0).at(0).toInt(), 0);
  EXPECT_FALSE(app::AppServices::Current().SessionOrNull()->Snapshot().IsServerActive());
}

// Every visible control below `item` that lies partly outside the window's width.
void CollectCutOff(QQuickItem* item, qreal width, QStringList& cut) {
  // A clipping item is skipped with everything below it, since what reaches past its edge is
  // hidden on purpose, as in a scrolled area.
  if (!item->isVisible() || item->clip()) return;
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  // Half a unit of tolerance absorbs fractional layout positions: at width 400 a box ending at
  // 400.5 passes and one ending at 400.6 is reported. Items without an objectName are not
  // reported, but their children are still checked.
  if (!item->objectName().isEmpty() && (box.left() < -0.5 || box.right() > width + 0.5)) {
    cut.append(item->objectName() + QStringLiteral(" at ") + QString::number(box.left()) + QStringLiteral("..") +
               QString::number(box.right()));
  }
  for (QQuickItem* child : item->childItems()) CollectCutOff(child, width, cut);
}

TEST_F(WindowFlowTest, AtTheNarrowestWidthNothingIsCutOff) {
  desktop_->Window()->resize(400, 700);
  // The new width has to go through the layout before positions mean anything.
  QTest::qWait(100);
  Ui().Click(Ui().WaitFor("addFirstProfileButton"));
  ASSERT_NE(Ui().WaitFor("nameField"), nullptr);
  Ui().Click(Ui().Find("nameField"));
  Ui().Key(Qt::Key_A, Qt::ControlModifier);
  Ui().Type("A name much longer than the twenty-seven characters kept");
  Ui().Shot("10-narrow-new-profile");
  QStringList cut;
  CollectCutOff(desktop_->Window()->contentItem(), 400, cut);
  EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
  Ui().Click(Ui().Find("createButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  Ui().Click(Ui().Find("startButton"));
  // The port text is filled in only for a running server, so the panel is measured with its
  // address in it.
  ASSERT_TRUE(Ui().WaitUntil([&] { return !Ui().TextOf("portText").isEmpty(); }));
  Ui().Shot("09-narrow");
  // CollectCutOff appends to the list, so results of the first screen would otherwise be counted
  // again here.
  cut.clear();
  CollectCutOff(desktop_->Window()->contentItem(), 400, cut);
  EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
}

// Every control that takes keyboard focus below `item`, with what assistive technology is told about it.
void CollectUnnamed(QQuickItem* item, QStringList& unnamed) {
  if (!item->isVisible()) return;
  // Only items that Tab can stop at are judged, but the walk goes on below them, since a control
  // may hold others.
  if (item->activeFocusOnTab()) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
    const QAccessible::Role role = accessible ? accessible->role() : QAccessible::NoRole;
    // An item without an accessible interface ends up with an empty name and NoRole, so it is
    // reported too. Client stands for a mere window area and does not tell a user what kind of
    // control has the focus.
    if (name.trimmed().isEmpty() || role == QAccessible::NoRole || role == QAccessible::Client) {
      unnamed.append(item->objectName() + QStringLiteral(" (") + QString::fromLatin1(item->metaObject()->className()) +
                     QStringLiteral(")"));
    }
  }
  for (QQuickItem* child : item->childItems()) CollectUnnamed(child, unnamed);
}

// Runs the fixture once for each culture name given as the parameter.
class AccessibleNamesTest : public WindowFlowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Set before the base class builds the window, so that its texts are in this language from the
    // start.
    core::Localizer::Shared().SetCulture(GetParam());
    WindowFlowTest::SetUp();
  }
  void TearDown() override {
    WindowFlowTest::TearDown();
    // The localizer is shared by the whole process, so a culture left in place would carry over
    // into the tests that run next. It is reset only after the application is gone.
    core::Localizer::Shared().SetCulture(core::Localizer::SystemCulture());
  }
  void ExpectEveryControlNamed(const char* screen) {
    QStringList unnamed;
    CollectUnnamed(desktop_->Window()->contentItem(), unnamed);
    EXPECT_TRUE(unnamed.isEmpty()) << screen << ": " << unnamed.join(", ").toStdString();
  }
};

// CollectUnnamed passes over invisible items, so each screen has to be opened and checked in turn;
// the name given to the check tells in a failure which screen it was.
TEST_P(AccessibleNamesTest, EveryControlOfEveryScreenHasANameAndARole) {
  Ui().Click(Ui().WaitFor("addFirstProfileButton"));
  ASSERT_NE(Ui().WaitFor("createButton"), nullptr);
  ExpectEveryControlNamed("new profile");
  Ui().Click(Ui().Find("createButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  ExpectEveryControlNamed("profiles");
  Ui().Click(Ui().Find("startButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return !Ui().TextOf("portText").isEmpty(); }));
  ExpectEveryControlNamed("running");
  Ui().Click(Ui().Find("consoleButton"));
  ASSERT_NE(Ui().WaitFor("consoleInput"), nullptr);
  ExpectEveryControlNamed("console");
  Ui().Key(Qt::Key_Escape);
  Ui().Click(Ui().WaitFor("settingsButton"));
  ASSERT_NE(Ui().WaitFor("increaseButton"), nullptr);
  ExpectEveryControlNamed("settings");
}

// Gives two runs of each test of the class, with index 0 for "en" and index 1 for "es".
INSTANTIATE_TEST_SUITE_P(BothLanguages, AccessibleNamesTest, ::testing::Values("en", "es"));

TEST_F(WindowFlowTest, AStartWhileAnotherProgramHostsTheDataDirectoryNamesThatProgram) {
  // Another program (quorvel-host, a second window) holds the data directory.
  ASSERT_TRUE(Ui().WaitUntil([&] { return app::AppServices::Current().SessionOrNull() != nullptr; }));
  // The test process itself takes the lock here and plays the other program, which is why the
  // message is expected to carry the test's own process id.
  auto held = core::FileLock::TryAcquire(dir_.Path() / "data" / core::SessionManager::kHostingLockName);
  ASSERT_TRUE(held);
  Ui().Click(Ui().WaitFor("addFirstProfileButton"));
  Ui().Click(Ui().WaitFor("createButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("profileRow_0") != nullptr; }));
  Ui().Click(Ui().Find("startButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().Find("problemBanner") != nullptr; }));
  EXPECT_TRUE(Ui().TextOf("problemText").contains(QString("process %1").arg(::getpid())))
      << Ui().TextOf("problemText").toStdString();
  // Nothing runs, and the profile can be started once the other program has let go.
  EXPECT_EQ(Ui().Find("sessionPanel"), nullptr);
  // Releases the lock, after which the same button must start the server with no restart of the
  // application.
  held.reset();
  Ui().Click(Ui().Find("startButton"));
  ASSERT_TRUE(Ui().WaitUntil([&] { return Ui().TextOf("statusText") == app::Texts::Tr("status_running"); }));
  EXPECT_EQ(Ui().Find("problemBanner"), nullptr);
}

TEST_F(WindowFlowTest, EachRequestForAMainViewGetsANewViewAndShellOnTheSameServices) {
  // What a host that asks for its content each time (the Android activity) gets.
  app::AppServices& services = app::AppServices::Current();
  // The caller owns the returned view. Both views are locals, so they are deleted before TearDown
  // destroys the engine they were created with.
  std::unique_ptr<QQuickItem> first(app::App::CreateMainView(desktop_->Engine(), services));
  std::unique_ptr<QQuickItem> second(app::App::CreateMainView(desktop_->Engine(), services));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto* firstShell = first->property("shell").value<app::MainViewModel*>();
  auto* secondShell = second->property("shell").value<app::MainViewModel*>();
  ASSERT_NE(firstShell, nullptr);
  ASSERT_NE(secondShell, nullptr);
  EXPECT_NE(firstShell, secondShell);
  // Compares addresses: the two shells differ but must refer to the very same services object.
  EXPECT_EQ(&firstShell->services(), &secondShell->services());
  EXPECT_EQ(firstShell->currentPageKind(), "HomeViewModel");
}

TEST_F(WindowFlowTest, ClosingWithNothingRunningClosesAtOnce) {
  QSignalSpy exits(&desktop_->Lifetime(), &app::DesktopLifetime::exitRequested);
  desktop_->RequestClose();
  // Checked without waiting: with no server to stop, the window must already be hidden when
  // RequestClose returns, and exitRequested is not emitted on this path.
  EXPECT_FALSE(desktop_->Window()->isVisible());
  EXPECT_EQ(exits.count(), 0);
}

// A runtime bundle that is damaged (or missing) is named on the home screen; the profiles stay as they are.
TEST(BrokenBundleTest, ADamagedBundleIsShownOnTheHomeScreenAndTheProfilesStayAsTheyAre) {
  TemporaryDirectory dir;
  // The file starts with the signature of a zip entry, so looking at its first bytes alone would
  // not reveal the damage. The stream is a temporary, closed at the end of its statement, so the
  // bytes are on disk before the application looks.
  const fs::path bundle = dir.Path() / "runtime-bundle.zip";
  { std::ofstream(bundle) << "PK\x03\x04 this is not a zip archive"; }
  core::ProfileStore store{core::AppPaths(dir.Path() / "data")};
  core::Profile profile = core::Profile::New();
  profile.name = "Kept lobby";
  store.Add(profile);
  // The stored file's exact text, compared at the end to show that neither run rewrote the
  // profile.
  const std::string before = core::testing::ReadText(dir.Path() / "data" / "profiles" / (profile.id + ".json"));

  // Both runs use the same data directory, so the second also starts from whatever the first left
  // behind.
  for (const fs::path& given : {bundle, dir.Path() / "missing.zip"}) {
    SCOPED_TRACE(given.string());
    DesktopPlatformServices platform(DesktopOptions{dir.Path() / "data", given});
    {
      // The inner scope ends the driver and the application before Shutdown, and the platform
      // services go after it, the same order as in WindowFlowTest::TearDown.
      app::DesktopApp desktop(platform);
      WindowDriver ui(desktop.Window());
      ASSERT_NE(ui.WaitFor("problemBanner"), nullptr);
      EXPECT_TRUE(ui.TextOf("problemText").contains(QString::fromStdString(given.filename().string())))
          << ui.TextOf("problemText").toStdString();
      EXPECT_TRUE(ui.ShowsText("Kept lobby", ui.Find("profileRow_0")));
      // Pressing start says why it cannot, and starts nothing.
      ui.Click(ui.Find("startButton"));
      EXPECT_TRUE(
          ui.WaitUntil([&] { return ui.Find("sessionPanel") == nullptr && ui.Find("problemBanner") != nullptr; }));
    }
    app::AppServices::Shutdown();
  }
  EXPECT_EQ(core::testing::ReadText(dir.Path() / "data" / "profiles" / (profile.id + ".json")), before);
  // Neither the damaged nor the missing bundle may leave a stamp in the runtime directory.
  EXPECT_FALSE(fs::exists(dir.Path() / "data" / "runtime" / ".bundle-stamp"));
}

}  // namespace
}  // namespace quorvel::desktop
