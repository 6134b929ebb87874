#pragma once
// A PlatformServices whose every answer the test decides, on top of the real core: the runtime is the demo
// server in the bin directory (prepared on a worker thread like the real one), processes are real.
#include <QFuture>
#include <QPromise>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_services.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "session_test_support.h"
#include "worker_future.h"

namespace quorvel::app::testing {

class ScriptedPlatform : public PlatformServices {
 public:
  explicit ScriptedPlatform(std::filesystem::path dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

  // Replaces the runtime preparation (default: report 0.5 and 1, then the demo layout).
  std::function<core::RuntimeLayout(const Progress&)> prepare = [](const Progress& progress) {
    progress(0.5);
    progress(1.0);
    return core::testing::DemoLayout();
  };
  bool shareResult = false;
  // Replaces the update installation (default: succeeds after reporting 0.5 and 1).
  std::function<void(const core::ReleaseInfo&, const Progress&, std::stop_token)> install =
      [](const core::ReleaseInfo&, const Progress& progress, std::stop_token) {
        progress(0.5);
        progress(1.0);
      };
  core::RelayEndpoint relay{"127.0.0.1", 1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  // No update server: the shell checks for nothing (the tests of the update offer give one).
  std::string updateAddress;
  bool platformFlag = false;

  std::string PlatformId() const override { return "test-platform"; }
  core::Version AppVersion() const override { return core::Version(1, 4, 2); }
  std::filesystem::path DataDirectory() const override { return dataDirectory_; }
  core::ServerProcessLauncher& ProcessLauncher() override { return launcher_; }
  std::optional<std::string> LauncherPath() const override { return std::nullopt; }
  bool PlatformFlag() const override { return platformFlag; }
  QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress progress) override {
    ++preparations;
    return RunOnWorker([this, progress] { return prepare(progress); });
  }
  void OnSnapshotChanged(const core::SessionSnapshot& snapshot) override {
    std::lock_guard lock(gate_);
    snapshots_.push_back(snapshot);
  }
  QFuture<bool> ShareTextAsync(const QString& text) override {
    {
      std::lock_guard lock(gate_);
      shared_.push_back(text);
    }
    return QtFuture::makeReadyFuture(shareResult);
  }
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                   std::stop_token cancel) override {
    ++installations;
    return RunOnWorker([this, release, progress, cancel] { install(release, progress, cancel); });
  }
  void PlaySound(const std::string& name, const QByteArray& data) override {
    std::lock_guard lock(gate_);
    sounds_.push_back(name);
    soundBytes_ += static_cast<std::size_t>(data.size());
  }
  std::optional<core::RelayEndpoint> Relay() const override { return relay; }
  std::string UpdateAddress() const override { return updateAddress; }

  std::vector<std::string> Sounds() const {
    std::lock_guard lock(gate_);
    return sounds_;
  }
  // Lets a test drop the sounds of its setup, so that Sounds() then holds just what followed.
  void ClearSounds() {
    std::lock_guard lock(gate_);
    sounds_.clear();
  }
  std::vector<QString> Shared() const {
    std::lock_guard lock(gate_);
    return shared_;
  }
  std::vector<core::SessionSnapshot> Snapshots() const {
    std::lock_guard lock(gate_);
    return snapshots_;
  }

  // Counts calls, not finished runs: it goes up before the worker is started.
  std::atomic<int> preparations{0};
  std::atomic<int> installations{0};

 private:
  std::filesystem::path dataDirectory_;
  core::SystemProcessLauncher launcher_;
  // Mutable so that the const readers can lock it while they copy.
  mutable std::mutex gate_;
  std::vector<std::string> sounds_;
  std::size_t soundBytes_ = 0;
  std::vector<QString> shared_;
  std::vector<core::SessionSnapshot> snapshots_;
};

}  // namespace quorvel::app::testing
