// The update offer in the real window: a newer release published on an HTTP server on 127.0.0.1 is offered at
// start, downloaded and verified into the cache when the user presses the button, and handed over by opening its
// folder; the downloaded file is never run. Without an update address the window asks nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QThreadPool>
#include <QUrl>
#include <cstdlib>
#include <memory>

#include "app.h"
#include "app_services.h"
#include "catch_all_proxy.h"
#include "desktop_platform_services.h"
#include "main_view_model.h"
#include "quorvel/core/services/update_client.h"
#include "scoped_environment.h"
#include "scripted_http_server.h"
#include "session_test_support.h"
#include "temporary_directory.h"
#include "texts.h"
#include "window_driver.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing::CatchAllProxy;
using core::testing::ReadText;
using core::testing::ScopedEnvironment;
using core::testing::ScriptedHttpServer;
using core::testing::TemporaryDirectory;
using testing::WindowDriver;

// Stands for the desktop's file manager: records the folders the application asks to open.
class FolderOpener : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.append(url); }
};

class UpdateOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    ::setenv("XDG_CACHE_HOME", (dir_.Path() / "cache").c_str(), 1);
    ::setenv(DesktopPlatformServices::kUpdateAddressVariable, server_.Url("/releases/").c_str(), 1);
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener_, "open");
  }
  void TearDown() override {
    Close();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv(DesktopPlatformServices::kUpdateAddressVariable);
  }

  // Publishes `body` as release 9.0 with `checksum` (the body's own when empty), served as `file` says (at once
  // when empty).
  void Publish(const std::string& body, std::string checksum = {}, ScriptedHttpServer::Respond file = {}) {
    if (checksum.empty()) {
      checksum =
          QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256).toHex().toStdString();
    }
    const std::string manifest = R"({"version": "9.0", "notes": {"en": ["Faster starts", "A new lobby"]}, "url": ")" +
                                 server_.Url("/files/quorvel-9.0.deb") + R"(", "size": )" +
                                 std::to_string(body.size()) + R"(, "checksum": ")" + checksum + R"("})";
    server_.Route("/releases/" + core::UpdateClient::DefaultPlatform(), ScriptedHttpServer::Body(200, manifest));
    server_.Route("/files/quorvel-9.0.deb", file ? std::move(file) : ScriptedHttpServer::Body(200, body));
  }

  void Open() {
    platform_ = std::make_unique<DesktopPlatformServices>(DesktopOptions{dir_.Path() / "data", QUORVEL_DEMO_BUNDLE});
    desktop_ = std::make_unique<app::DesktopApp>(*platform_);
    driver_ = std::make_unique<WindowDriver>(desktop_->Window());
  }

  void Close() {
    driver_.reset();
    desktop_.reset();
    app::AppServices::Shutdown();
    platform_.reset();
  }

  // Follows from XDG_CACHE_HOME in SetUp and the file name that ends the manifest's URL; change
  // them together.
  fs::path Downloaded() const { return dir_.Path() / "cache" / "quorvel" / "updates" / "quorvel-9.0.deb"; }

  TemporaryDirectory dir_;
  ScriptedHttpServer server_;
  FolderOpener opener_;
  std::unique_ptr<DesktopPlatformServices> platform_;
  std::unique_ptr<app::DesktopApp> desktop_;
  std::unique_ptr<WindowDriver> driver_;
};

TEST_F(UpdateOfferTest, ANewerReleaseIsOfferedDownloadedVerifiedAndItsFolderOpened) {
  // A script that leaves a trace: had anything run it, the file was-run would exist at the end.
  const std::string body = "#!/bin/sh\ntouch " + (dir_.Path() / "was-run").string() + "\n";
  Publish(body);
  Open();
  QQuickItem* install = driver_->WaitFor("installButton");
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(driver_->ShowsText("9.0"));
  EXPECT_TRUE(driver_->ShowsText("Faster starts"));
  driver_->Shot("11-update");
  driver_->Click(install);
  // The folder is opened only after verification, so from here the file can be read without more
  // waiting.
  ASSERT_TRUE(driver_->WaitUntil([&] { return !opener_.opened.isEmpty(); }));
  EXPECT_EQ(opener_.opened.front().toLocalFile().toStdString(), Downloaded().parent_path().string());
  EXPECT_EQ(ReadText(Downloaded()), body);
  struct stat info {};
  ASSERT_EQ(::stat(Downloaded().c_str(), &info), 0);
  // 0111 covers the execute bits of owner, group and others: mode 0644 gives 0, mode 0755 gives
  // 0111.
  EXPECT_EQ(info.st_mode & 0111, 0u) << "a downloaded release is not made executable";
  EXPECT_FALSE(fs::exists(dir_.Path() / "was-run"));
  // The dialog stays until dismissed.
  QQuickItem* later = driver_->WaitFor("dismissButton");
  ASSERT_NE(later, nullptr);
  driver_->Click(later);
  EXPECT_TRUE(driver_->WaitUntil([&] { return driver_->Find("overlayBackdrop") == nullptr; }));
}

TEST_F(UpdateOfferTest, AReleaseThatDoesNotMatchItsChecksumIsRefusedAndNothingIsOpened) {
  // 64 hex digits, as long as a real SHA-256, so the refusal comes from the mismatch and not from
  // a malformed value.
  Publish("the real release", std::string(64, 'a'));
  Open();
  QQuickItem* install = driver_->WaitFor("installButton");
  ASSERT_NE(install, nullptr);
  driver_->Click(install);
  // The message marks the end of the attempt. Without this wait, the checks that nothing was
  // opened or kept would pass before the download had begun.
  ASSERT_TRUE(driver_->WaitUntil([&] { return desktop_->Shell().hasStatusMessage(); }));
  EXPECT_EQ(desktop_->Shell().statusMessage(), app::Texts::Tr("update_failed"));
  EXPECT_TRUE(opener_.opened.isEmpty());
  EXPECT_FALSE(fs::exists(Downloaded()));
  // The install button is offered again.
  EXPECT_TRUE(driver_->WaitUntil([&] { return driver_->Find("installButton") != nullptr; }));
}

// The window asks the server that QUORVEL_UPDATE_URL names, else the one this build names, which is none unless a
// distribution builds one in; without one it asks nobody and its settings say that updates are not set up.
TEST_F(UpdateOfferTest, TheWindowAsksOnlyTheUpdateServerItIsGivenAndWithoutOneNobody) {
  if (!core::UpdateClient::DefaultManifestBaseAddress().empty()) GTEST_SKIP() << "this build names an update server";
  // Any request for another address, and any name looked up for one, would end up here.
  const CatchAllProxy proxy(server_);
  Publish("the release");
  const std::string manifest = "/releases/" + core::UpdateClient::DefaultPlatform();
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::vector<std::string> requested;
    const char* settingsShow;
    const char* settingsHide;
  };
  const Case cases[] = {
      {.name = "QUORVEL_UPDATE_URL given",
       .address = server_.Url("/releases/"),
       .requested = {manifest},
       .settingsShow = "checkUpdateButton",
       .settingsHide = "updatesNotSetUpText"},
      {.name = "no address",
       .address = std::nullopt,
       .requested = {},
       .settingsShow = "updatesNotSetUpText",
       .settingsHide = "checkUpdateButton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.RequestedPaths().size();
    ScopedEnvironment address(DesktopPlatformServices::kUpdateAddressVariable,
                              c.address ? c.address->c_str() : nullptr);
    Open();
    if (!c.requested.empty()) {
      QQuickItem* later = driver_->WaitFor("dismissButton");
      ASSERT_NE(later, nullptr);
      driver_->Click(later);
      ASSERT_TRUE(driver_->WaitUntil([&] { return driver_->Find("overlayBackdrop") == nullptr; }));
    }
    // The start-up check, had one begun, has ended by now.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(WindowDriver::kStepTimeoutMs));
    driver_->Click(driver_->WaitFor("settingsButton"));
    EXPECT_NE(driver_->WaitFor(c.settingsShow), nullptr);
    EXPECT_EQ(driver_->Find(c.settingsHide), nullptr);
    const std::vector<std::string> requested = server_.RequestedPaths();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + static_cast<std::ptrdiff_t>(before), requested.end()),
              c.requested);
    Close();
  }
}

// Cancel while the release trickles in (it would take minutes): the download ends at once, nothing of it stays,
// nothing is opened, and the dialog offers the download again.
TEST_F(UpdateOfferTest, CancelEndsADownloadUnderWayAndLeavesNothing) {
  const std::string body(4000, 'q');
  Publish(body, {}, ScriptedHttpServer::TricklingBody(body, std::chrono::milliseconds(50)));
  Open();
  QQuickItem* install = driver_->WaitFor("installButton");
  ASSERT_NE(install, nullptr);
  driver_->Click(install);
  QQuickItem* cancel = driver_->WaitFor("cancelButton");
  ASSERT_NE(cancel, nullptr);
  fs::path partial = Downloaded();
  partial += core::UpdateClient::kPartialSuffix;
  ASSERT_TRUE(driver_->WaitUntil([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
  driver_->Shot("12-update-downloading");
  driver_->Click(cancel);
  ASSERT_TRUE(driver_->WaitUntil([&] { return desktop_->Shell().hasStatusMessage(); }));
  EXPECT_EQ(desktop_->Shell().statusMessage(), app::Texts::Tr("update_cancelled"));
  EXPECT_TRUE(driver_->WaitUntil([&] { return driver_->Find("installButton") != nullptr; }));
  EXPECT_EQ(driver_->Find("cancelButton"), nullptr);
  driver_->Shot("13-update-cancelled");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(Downloaded()));
  EXPECT_TRUE(opener_.opened.isEmpty());
}

}  // namespace
}  // namespace quorvel::desktop

#include "update_offer_test.moc"
