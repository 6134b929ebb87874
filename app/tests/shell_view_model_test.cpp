// The shell (MainViewModel): what back closes first, page history, notices, the confirm dialog, and the offer of
// a newer release, against a real HTTP server on 127.0.0.1 that publishes the manifest.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "catch_all_proxy.h"
#include "home_view_model.h"
#include "main_view_model.h"
#include "quorvel/core/services/localizer.h"
#include "quorvel/protocol/errors.h"
#include "scripted_http_server.h"
#include "settings_view_model.h"
#include "texts.h"
#include "update_dialog_view_model.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using core::testing::CatchAllProxy;
using core::testing::ScriptedHttpServer;
using testing::Gate;
using testing::ViewModelTest;
using testing::WaitFor;
using testing::WaitOpen;

// Manifest repeats these lines by hand in its JSON, so a change here has to be made there too, or
// the offer read from the server no longer matches ExpectedNotes.
const std::vector<std::string> kEnglishNotes{"Faster start", "Quieter console"};
const std::vector<std::string> kSpanishNotes{"Arranque más rápido", "Consola más tranquila"};

// For tests that open the update dialog directly, without a check against the server. Where they
// run the installation they replace platform->install, and those replacements read nothing but the
// version.
core::ReleaseInfo NewerRelease() {
  core::ReleaseInfo release;
  release.version = "1.5.0";
  release.notes = {{"en", kEnglishNotes}, {"es", kSpanishNotes}};
  release.url = "http://127.0.0.1:1/quorvel-1.5.0.tar.gz";
  release.size = 1234;
  release.checksum = std::string(64, 'a');
  return release;
}

// The manifest the update server publishes for `version` (the running version is 1.4.2).
std::string Manifest(const std::string& version) {
  // The raw string is closed and reopened around the version and the checksum. The version goes in
  // unescaped, so it must hold no quote or backslash.
  return R"({"version": ")" + version + R"(", "notes": {"en": ["Faster start", "Quieter console"],
             "es": ["Arranque más rápido", "Consola más tranquila"]},
             "url": "http://127.0.0.1:1/quorvel.tar.gz", "size": 1234, "checksum": ")" +
         std::string(64, 'a') + R"("})";
}

// Follows the language in effect when it is called: Spanish notes for "es", English ones for every
// other language. The test therefore does not depend on the language it runs in.
QStringList ExpectedNotes() {
  const bool spanish = core::Localizer::Shared().CurrentLanguage() == "es";
  QStringList notes;
  for (const auto& line : spanish ? kSpanishNotes : kEnglishNotes) notes.append(QString::fromStdString(line));
  return notes;
}

int Count(const std::vector<std::string>& sounds, const std::string& name) {
  return static_cast<int>(std::count(sounds.begin(), sounds.end(), name));
}

// A test sets up the platform first and calls MakeShell last, because the shell checks for updates
// as it starts. What is published or scripted afterwards can come too late for that check.
class ShellTest : public ViewModelTest {
 protected:
  // The shell on the scripted platform, which gives no update address unless the test does.
  std::unique_ptr<MainViewModel> MakeShell() { return std::make_unique<MainViewModel>(Services()); }
};

// --- Back and navigation -----------------------------------------------------------------------------------

TEST_F(ShellTest, BackAnswersAnOpenConfirmationNoAndClosesItWhileThePageStays) {
  auto shell = MakeShell();
  shell->openSettingsCommand()->execute();
  // Kept only to compare identity later: the same address means that the page was neither rebuilt
  // nor replaced.
  QObject* settings = shell->currentPage();
  ASSERT_EQ(shell->currentPageKind(), "SettingsViewModel");

  // The dialog has to be in place when this call returns, since the overlay is read on the next
  // line. The future stays open until the dialog is answered or dropped.
  QFuture<bool> answer = shell->ShowConfirmAsync("Delete it?", "For good.");
  ASSERT_EQ(shell->overlayKind(), "ConfirmDialogViewModel");

  EXPECT_TRUE(shell->tryGoBack());
  ASSERT_TRUE(WaitFor([&] { return answer.isFinished(); }));
  EXPECT_FALSE(answer.result());
  EXPECT_EQ(shell->overlay(), nullptr);
  EXPECT_EQ(shell->currentPage(), settings);

  // Only the next back leaves the page.
  EXPECT_TRUE(shell->tryGoBack());
  EXPECT_EQ(shell->currentPage(), shell->home());
}

TEST_F(ShellTest, BackClosesAnyOtherOverlayBeforeItLeavesThePage) {
  auto shell = MakeShell();
  shell->openSettingsCommand()->execute();
  QObject* settings = shell->currentPage();
  // The test never deletes the dialog. The shell takes it over and drops it once it is closed,
  // which TheDismissCommandClosesTheDialog checks.
  shell->SetOverlay(new UpdateDialogViewModel(NewerRelease(), *shell));
  ASSERT_EQ(shell->overlayKind(), "UpdateDialogViewModel");
  // Created after the settings page was opened, so that this navigation is not counted. A count of
  // 0 also rules out leaving the page and coming back to it.
  QSignalSpy pageChanges(shell.get(), &MainViewModel::currentPageChanged);

  EXPECT_TRUE(shell->tryGoBack());
  EXPECT_EQ(shell->overlay(), nullptr);
  EXPECT_EQ(shell->overlayKind(), "");
  EXPECT_EQ(shell->currentPage(), settings);
  EXPECT_EQ(pageChanges.count(), 0);
}

TEST_F(ShellTest, BackOnTheFirstPageWithNothingOpenIsLeftToTheSystem) {
  auto shell = MakeShell();
  EXPECT_FALSE(shell->canGoBack());
  // False means that back found nothing to close or leave, so the caller may hand the press on to
  // the system.
  EXPECT_FALSE(shell->tryGoBack());
  EXPECT_EQ(shell->currentPage(), shell->home());
  EXPECT_EQ(shell->currentPageKind(), "HomeViewModel");

  // The back command does the same and does not fail.
  shell->goBackCommand()->execute();
  EXPECT_EQ(shell->currentPage(), shell->home());
}

TEST_F(ShellTest, EachBackReturnsToThePageBeforeIt) {
  auto shell = MakeShell();
  shell->openSettingsCommand()->execute();
  QObject* firstSettings = shell->currentPage();
  // Opening the settings from the settings adds a second page instead of reusing the first. The
  // history is then home, first, second, and it takes two backs to reach home.
  shell->openSettingsCommand()->execute();
  QObject* secondSettings = shell->currentPage();
  ASSERT_NE(firstSettings, secondSettings);
  EXPECT_EQ(shell->currentPageKind(), "SettingsViewModel");
  EXPECT_TRUE(shell->canGoBack());

  EXPECT_TRUE(shell->tryGoBack());
  EXPECT_EQ(shell->currentPage(), firstSettings);
  EXPECT_TRUE(shell->canGoBack());

  EXPECT_TRUE(shell->tryGoBack());
  EXPECT_EQ(shell->currentPage(), shell->home());
  EXPECT_FALSE(shell->canGoBack());
  EXPECT_FALSE(shell->tryGoBack());

  // The pages that were left are dropped; the home page stays.
  QPointer<QObject> left(secondSettings);
  // The QPointer above is built from the page's address after the page was left, so the page must
  // still exist at that point. Its deletion waits for the event loop, which this call runs.
  testing::DrainEvents();
  EXPECT_TRUE(left.isNull());
  EXPECT_EQ(shell->currentPageKind(), "HomeViewModel");
}

TEST_F(ShellTest, TheBackdropDoesNotCloseTheUpdateDialogWhileItDownloads) {
  Gate finish;
  platform->install = [opened = finish.Opened()](const core::ReleaseInfo&, const PlatformServices::Progress& progress,
                                                 std::stop_token) {
    progress(0.3);
    WaitOpen(opened);
  };
  auto shell = MakeShell();
  auto* dialog = new UpdateDialogViewModel(NewerRelease(), *shell);
  shell->SetOverlay(dialog);
  dialog->installCommand()->execute();
  ASSERT_TRUE(dialog->isDownloading());

  shell->backdropPressed();
  EXPECT_EQ(shell->overlay(), dialog);

  finish.Open();
  ASSERT_TRUE(WaitFor([&] { return !dialog->isDownloading(); }));
  shell->backdropPressed();
  EXPECT_EQ(shell->overlay(), nullptr);
}

TEST_F(ShellTest, TheBackdropClosesAConfirmationAsNo) {
  auto shell = MakeShell();
  QFuture<bool> answer = shell->ShowConfirmAsync("Delete it?", "For good.");
  // The overlay is gone as soon as the press returns, while the answer may reach the future a
  // little later and is waited for.
  shell->backdropPressed();
  EXPECT_EQ(shell->overlay(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return answer.isFinished(); }));
  EXPECT_FALSE(answer.result());
}

// --- Notices -----------------------------------------------------------------------------------------------

TEST_F(ShellTest, ANewNoticeReplacesTheShownOneAndKeepsItsOwnFullTime) {
  struct Case {
    const char* name;
    QString first;
    QString second;
  };
  const Case cases[] = {
      {"another notice", "Profile deleted", "Copied"},
      {"the same notice again (the port copied after the host)", "Copied", "Copied"},
  };
  auto shell = MakeShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QElapsedTimer clock;
    std::vector<std::pair<qint64, QString>> changes;  // (ms since the first notice, message)
    QMetaObject::Connection recording =
        QObject::connect(shell.get(), &MainViewModel::statusMessageChanged, shell.get(),
                         [&] { changes.emplace_back(clock.elapsed(), shell->statusMessage()); });

    clock.start();
    shell->ShowToast(c.first);
    EXPECT_EQ(shell->statusMessage(), c.first);
    EXPECT_TRUE(shell->hasStatusMessage());
    QTest::qWait(1000);
    const qint64 secondShownAt = clock.elapsed();
    if (secondShownAt >= MainViewModel::kToastDurationMs) {
      QObject::disconnect(recording);
      GTEST_SKIP() << "the event loop was held up for " << secondShownAt << " ms; the first notice had ended";
    }
    shell->ShowToast(c.second);
    EXPECT_EQ(shell->statusMessage(), c.second);  // at once, not after the first one's time

    ASSERT_TRUE(WaitFor([&] { return !shell->hasStatusMessage(); }, 10000));
    QObject::disconnect(recording);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().second, c.first);
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(), [](const auto& change) { return change.second.isEmpty(); }),
              1)
        << "cleared more than once";
    // The first notice's time ran out 0.8 s after the second was shown; the second was still there well after.
    EXPECT_EQ(changes.back().second, "");
    EXPECT_GE(changes.back().first - secondShownAt, 1300) << "the second notice was cleared with the first one's time";
  }
}

// --- The confirm dialog ------------------------------------------------------------------------------------

TEST_F(ShellTest, TheConfirmDialogAnswersWhatTheUserChose) {
  struct Case {
    const char* name;
    // Gets the shell as well as the dialog, since some cases never touch the dialog and only take
    // it away.
    std::function<void(MainViewModel&, ConfirmDialogViewModel&)> act;
    bool answer;
  };
  const Case cases[] = {
      {"confirm", [](MainViewModel&, ConfirmDialogViewModel& d) { d.confirmCommand()->execute(); }, true},
      {"cancel", [](MainViewModel&, ConfirmDialogViewModel& d) { d.cancelCommand()->execute(); }, false},
      {"confirm, then cancel too late",
       [](MainViewModel&, ConfirmDialogViewModel& d) {
         // The first answer counts: the later cancel must not turn yes into no. The dialog must
         // also outlive its own confirmation, because cancel is called on it straight afterwards.
         d.confirmCommand()->execute();
         d.cancelCommand()->execute();
       },
       true},
      {"dropped unanswered", [](MainViewModel& shell, ConfirmDialogViewModel&) { shell.SetOverlay(nullptr); }, false},
      {"replaced by another overlay unanswered",
       [](MainViewModel& shell, ConfirmDialogViewModel&) {
         shell.SetOverlay(new UpdateDialogViewModel(NewerRelease(), shell));
       },
       false},
  };
  auto shell = MakeShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an overlay, so the cases can be reordered although one of them
    // leaves an update dialog open.
    shell->SetOverlay(nullptr);
    QFuture<bool> answer = shell->ShowConfirmAsync("Delete “Friday lobby”?", "It cannot be undone.");
    // The cast gives null for an overlay of another type, and the assertion then stops the test
    // before the dialog is dereferenced.
    auto* dialog = qobject_cast<ConfirmDialogViewModel*>(shell->overlay());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "Delete “Friday lobby”?");
    EXPECT_EQ(dialog->message(), "It cannot be undone.");
    c.act(*shell, *dialog);
    // Matters most for the unanswered cases: a dialog that goes away has to finish the future with
    // no, or whoever awaits it would wait forever.
    ASSERT_TRUE(WaitFor([&] { return answer.isFinished(); }));
    EXPECT_EQ(answer.result(), c.answer);
    // Compares the kind instead of expecting no overlay, because the last case rightly ends with
    // the update dialog open.
    EXPECT_NE(shell->overlayKind(), "ConfirmDialogViewModel");
  }
}

// --- The update offer --------------------------------------------------------------------------------------

class UpdateOfferTest : public ShellTest {
 protected:
  // Call it before MakeShell if the check at start is to find the release. A later call replaces
  // the answer for the checks that follow.
  void Publish(const std::string& version) {
    server.Route("/manifests/test-platform", ScriptedHttpServer::Body(200, Manifest(version)));
  }
  // Runs before the test body, so the address is set before a shell exists. The platform's name is
  // appended to it, giving /manifests/test-platform.
  void SetUp() override { platform->updateAddress = server.Url("/manifests/"); }

  // Belongs to the fixture and so outlives a shell made in a test body, including a check that is
  // still running when the shell goes.
  ScriptedHttpServer server;
};

TEST_F(UpdateOfferTest, TheShellOffersANewerReleaseWhenItStarts) {
  Publish("1.5.0");
  auto shell = MakeShell();
  ASSERT_TRUE(WaitFor([&] { return shell->overlay() != nullptr; }));
  auto* dialog = qobject_cast<UpdateDialogViewModel*>(shell->overlay());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shell->overlayKind(), "UpdateDialogViewModel");
  EXPECT_EQ(dialog->versionText(), "1.5.0");
  EXPECT_EQ(dialog->notes(), ExpectedNotes());
  EXPECT_TRUE(dialog->isIdle());
  // One sound for one dialog: an offer made twice would be heard twice even if only one dialog
  // were left to see.
  EXPECT_EQ(Count(platform->Sounds(), "open"), 1);
  EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"/manifests/test-platform"});
}

// The published version equals the running one, 1.4.2, which is the boundary case: equal is not
// newer.
TEST_F(UpdateOfferTest, TheShellOffersNothingWhenThePublishedReleaseIsNotNewer) {
  Publish("1.4.2");
  auto shell = MakeShell();
  ASSERT_TRUE(WaitFor([&] { return server.RequestedPaths().size() == 1; }));
  // The server has seen the request, but the shell may not have handled the reply yet. An offer
  // that must not appear cannot be waited for, so the test allows it some time to show up.
  QTest::qWait(300);
  EXPECT_EQ(shell->overlay(), nullptr);
  EXPECT_EQ(Count(platform->Sounds(), "open"), 0);
}

TEST_F(UpdateOfferTest, ACheckFromTheSettingsSaysUpToDateOrOffersTheRelease) {
  Publish("1.4.2");
  auto shell = MakeShell();
  // The shell's own check at start has been answered (with the same version) before the release appears.
  ASSERT_TRUE(WaitFor([&] { return server.RequestedPaths().size() == 1; }));
  shell->openSettingsCommand()->execute();
  auto* settings = qobject_cast<SettingsViewModel*>(shell->currentPage());
  ASSERT_NE(settings, nullptr);
  QSignalSpy checking(settings, &SettingsViewModel::isCheckingUpdateChanged);

  settings->checkUpdateCommand()->execute();
  // Both states are read before the event loop runs again, so they must be set within execute. The
  // disabled command keeps a second press from starting another check.
  EXPECT_TRUE(settings->isCheckingUpdate());
  EXPECT_FALSE(settings->checkUpdateCommand()->canExecute());
  ASSERT_TRUE(WaitFor([&] { return !settings->checkUpdateCommand()->busy(); }));
  EXPECT_FALSE(settings->isCheckingUpdate());
  // Once to true and once back to false; a third change would make the page's busy state flicker.
  EXPECT_EQ(checking.count(), 2);
  EXPECT_EQ(shell->statusMessage(), Texts::Tr("up_to_date"));
  EXPECT_EQ(shell->overlay(), nullptr);

  // A release appears: this check offers it and shows no notice (the first check's notice may run out).
  Publish("1.5.0");
  QStringList noticesShown;
  QObject::connect(shell.get(), &MainViewModel::statusMessageChanged, settings,
                   [&] { noticesShown.append(shell->statusMessage()); });
  settings->checkUpdateCommand()->execute();
  ASSERT_TRUE(WaitFor([&] { return !settings->checkUpdateCommand()->busy(); }));
  EXPECT_EQ(shell->overlayKind(), "UpdateDialogViewModel");
  // The earlier notice running out is recorded as an empty message. With those removed, whatever
  // remains is a notice this check showed.
  noticesShown.removeAll(QString());
  EXPECT_TRUE(noticesShown.isEmpty()) << noticesShown.join(", ").toStdString();
  EXPECT_EQ(shell->currentPage(), settings);
  // One request from the shell's start and one from each of the two checks made here.
  EXPECT_EQ(server.RequestedPaths().size(), 3u);
}

// Without an update address nobody is asked, at start or from the settings, whose check cannot run; the proxy
// that every request for another address goes to would have caught one.
TEST_F(ShellTest, WithoutAnUpdateAddressNobodyIsAskedAndTheSettingsCannotCheck) {
  ScriptedHttpServer server;
  const CatchAllProxy proxy(server);
  ASSERT_TRUE(platform->updateAddress.empty());
  auto shell = MakeShell();
  shell->openSettingsCommand()->execute();
  auto* settings = qobject_cast<SettingsViewModel*>(shell->currentPage());
  ASSERT_NE(settings, nullptr);
  EXPECT_FALSE(settings->canCheckForUpdates());
  EXPECT_FALSE(settings->checkUpdateCommand()->canExecute());
  settings->checkUpdateCommand()->execute();
  EXPECT_FALSE(settings->isCheckingUpdate());
  const QFuture<bool> check = shell->CheckForUpdateAsync();
  EXPECT_TRUE(check.isFinished()) << "without an address there is nothing to wait for";
  ASSERT_TRUE(WaitFor([&] { return check.isFinished(); }));
  EXPECT_FALSE(check.result());
  // What was handed to a worker has run, and what it queued for the UI thread too.
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  testing::DrainEvents();
  EXPECT_TRUE(server.RequestedPaths().empty()) << server.RequestedPaths().front();
  EXPECT_EQ(shell->overlay(), nullptr);
  EXPECT_EQ(shell->statusMessage(), QString());
}

// --- The update dialog -------------------------------------------------------------------------------------

TEST_F(ShellTest, InstallingReportsProgressAndAFailureLetsTheUserTryAgain) {
  struct Case {
    const char* name;
    std::vector<double> reported;
    bool fails;
  };
  const Case cases[] = {
      {"success", {0.25, 0.5, 1.0}, false},
      {"failure half way", {0.1, 0.4}, true},
      {"failure before any byte", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform->install = [&c](const core::ReleaseInfo& release, const PlatformServices::Progress& progress,
                             std::stop_token) {
      EXPECT_EQ(release.version, "1.5.0");
      for (double fraction : c.reported) progress(fraction);
      if (c.fails) throw std::runtime_error("checksum mismatch");
    };
    auto shell = MakeShell();
    auto* dialog = new UpdateDialogViewModel(NewerRelease(), *shell);
    shell->SetOverlay(dialog);
    const int installationsBefore = platform->installations;

    // (The scripted installation may end before execute returns: nothing is checked in between.)
    dialog->installCommand()->execute();
    ASSERT_TRUE(WaitFor([&] { return !dialog->installCommand()->busy(); }));

    EXPECT_EQ(platform->installations - installationsBefore, 1);
    EXPECT_FALSE(dialog->isDownloading());
    EXPECT_TRUE(dialog->installCommand()->canExecute());
    EXPECT_DOUBLE_EQ(dialog->progress(), c.reported.empty() ? 0.0 : c.reported.back());
    EXPECT_EQ(shell->statusMessage(), c.fails ? Texts::Tr("update_failed") : QString());
    EXPECT_EQ(shell->overlay(), dialog);
  }
}

TEST_F(ShellTest, AnInstallationUnderWayCannotBeStartedAgain) {
  Gate finish;
  platform->install = [opened = finish.Opened()](const core::ReleaseInfo&, const PlatformServices::Progress& progress,
                                                 std::stop_token) {
    progress(0.6);
    WaitOpen(opened);
  };
  auto shell = MakeShell();
  auto* dialog = new UpdateDialogViewModel(NewerRelease(), *shell);
  shell->SetOverlay(dialog);

  dialog->installCommand()->execute();
  EXPECT_TRUE(dialog->installCommand()->busy());
  EXPECT_FALSE(dialog->installCommand()->canExecute());
  EXPECT_TRUE(dialog->isDownloading());
  EXPECT_FALSE(dialog->isIdle());
  dialog->installCommand()->execute();
  // The progress is read while the download runs.
  ASSERT_TRUE(WaitFor([&] { return dialog->progress() == 0.6; }));
  EXPECT_TRUE(dialog->isDownloading());

  finish.Open();
  ASSERT_TRUE(WaitFor([&] { return !dialog->installCommand()->busy(); }));
  EXPECT_EQ(platform->installations, 1);
  EXPECT_FALSE(shell->hasStatusMessage());
}

// Cancel signals the installation's token, which ends it; the dialog is idle again, says so, and offers the
// install once more. A second download gets a token of its own.
TEST_F(ShellTest, CancelStopsTheInstallationUnderWayAndTheDialogOffersItAgain) {
  std::atomic<int> cancelledRuns{0};
  platform->install = [&cancelledRuns](const core::ReleaseInfo&, const PlatformServices::Progress& progress,
                                       std::stop_token cancel) {
    progress(0.4);
    std::mutex waitLock;
    std::condition_variable_any wake;
    std::unique_lock hold(waitLock);
    if (!wake.wait_for(hold, cancel, std::chrono::seconds(60), [] { return false; }) && cancel.stop_requested()) {
      ++cancelledRuns;
      throw protocol::OperationCancelled();
    }
  };
  auto shell = MakeShell();
  auto* dialog = new UpdateDialogViewModel(NewerRelease(), *shell);
  shell->SetOverlay(dialog);
  EXPECT_FALSE(dialog->cancelCommand()->canExecute()) << "nothing to cancel yet";
  QSignalSpy cancelState(dialog->cancelCommand(), &Command::canExecuteChanged);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    dialog->installCommand()->execute();
    ASSERT_TRUE(dialog->isDownloading());
    EXPECT_TRUE(dialog->cancelCommand()->canExecute());
    ASSERT_TRUE(WaitFor([&] { return dialog->progress() == 0.4; }));

    dialog->cancelCommand()->execute();
    EXPECT_FALSE(dialog->cancelCommand()->canExecute()) << "cancelled once is enough";
    ASSERT_TRUE(WaitFor([&] { return !dialog->installCommand()->busy(); }));
    EXPECT_EQ(cancelledRuns, round);
    EXPECT_FALSE(dialog->isDownloading());
    EXPECT_FALSE(dialog->cancelCommand()->canExecute());
    EXPECT_TRUE(dialog->installCommand()->canExecute());
    EXPECT_EQ(shell->statusMessage(), Texts::Tr("update_cancelled"));
    EXPECT_EQ(shell->overlay(), dialog);
  }
  EXPECT_GE(cancelState.count(), 4);
}

TEST_F(ShellTest, TheDismissCommandClosesTheDialog) {
  auto shell = MakeShell();
  auto* dialog = new UpdateDialogViewModel(NewerRelease(), *shell);
  shell->SetOverlay(dialog);
  // Set while the dialog is certainly alive; it turns null by itself when the object is destroyed.
  QPointer<QObject> watched(dialog);
  dialog->dismissCommand()->execute();
  EXPECT_EQ(shell->overlay(), nullptr);
  // The command belongs to the dialog it closes, so the deletion has to wait until the command has
  // returned.
  testing::DrainEvents();
  EXPECT_TRUE(watched.isNull());
}

}  // namespace
}  // namespace quorvel::app
