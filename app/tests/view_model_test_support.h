#pragma once
// What the view-model tests share: a fixture that gives each test its own data directory, scripted platform and
// service container (dropped again after the test), a gate that a scripted platform call can wait on, and
// helpers to wait on the UI thread's event loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_services.h"
#include "quorvel/core/storage/profile.h"
#include "scripted_platform.h"
#include "temporary_directory.h"

namespace quorvel::app::testing {

// Whatever proxy the environment names, update requests go straight to 127.0.0.1 (set before any thread runs).
inline const bool kNoProxy = [] {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  return true;
}();

// Spins the UI thread's event loop until `done` holds; false when `timeoutMs` passed first.
template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs = 10000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Runs the events that are queued now, deferred deletions included.
inline void DrainEvents() {
  for (int round = 0; round < 3; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Waits for `opened`, at most a minute, so that nothing waits for ever.
inline void WaitOpen(const std::shared_future<void>& opened) { opened.wait_for(std::chrono::seconds(60)); }

// A one-way gate for a scripted call on a worker thread: closed until Open, and opened when destroyed, so that a
// failed test never leaves a worker waiting (the container's shutdown waits for the workers).
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // What a worker waits on: capture it by value, so that the gate may go while the worker still waits.
  std::shared_future<void> Opened() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

// Keeps 127.0.0.1:7777 taken while the test program runs, when it can. Sessions prefer that port and take it only
// when it is free at that moment, so test programs running side by side would race for it (a server that loses
// cannot listen, and reads as a crash). With it taken, every session gets a port of its own from the system.
class PreferredPortHolder {
 public:
  // Takes the port if nobody holds it (again, after another program that held it has ended).
  static void EnsureHeld() {
    static PreferredPortHolder holder;
    holder.TryTake();
  }

  ~PreferredPortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  PreferredPortHolder() = default;

  void TryTake() {
    if (fd_ >= 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(core::SessionManager::kPreferredLocalPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);  // somebody else holds it, which serves as well
      return;
    }
    fd_ = fd;
  }

  int fd_ = -1;
};

// Each test gets a fresh data directory, a scripted platform on it and, on first use, the process-wide services
// built on that platform. Configure `platform` before calling Services(): the container reads the update
// address when it is built, and view models start the runtime preparation when they are built.
class ViewModelTest : public ::testing::Test {
 protected:
  ViewModelTest() : platform(std::make_unique<ScriptedPlatform>(dataDirectory.Path())) {
    PreferredPortHolder::EnsureHeld();
  }

  void TearDown() override {
    // The test's own view models are gone by now; what they left queued runs, then the session (if any) stops.
    DrainEvents();
    AppServices::Shutdown();
    DrainEvents();
  }

  AppServices& Services() { return AppServices::Initialize(*platform); }

  // A profile saved before the screens read the list.
  core::ProfileEntry AddProfile(const std::string& name) {
    core::Profile profile = core::Profile::New();
    profile.name = name;
    return Services().profileStore().Add(profile);
  }

  void SetSoundEffects(bool on) {
    Services().settingsService().Update([on](const core::AppSettings& current) {
      core::AppSettings next = current;
      next.soundEffects = on;
      return next;
    });
  }

  core::testing::TemporaryDirectory dataDirectory;
  std::unique_ptr<ScriptedPlatform> platform;
};

}  // namespace quorvel::app::testing
