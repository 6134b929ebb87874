/*
 * Keeps one service container for the process behind an atomic pointer and brings up the session
 * manager on a pool thread. Initialize must come before Current, and after Shutdown a new
 * Initialize builds a fresh container. Each EnsureStartedAsync call gets its own promise, parked
 * in waiters_ until RunStartup hands the outcome to Complete, which settles them all. gate_ covers
 * that outcome and the list, instanceGate only the building and dropping of the container.
 */
#include "app_services.h"

#include <QThreadPool>

#include "quorvel/core/errors.h"
#include "quorvel/core/services/file_log.h"

namespace quorvel::app {
namespace {

std::atomic<AppServices*> instance{nullptr};
std::mutex instanceGate;  // one construction, one shutdown

constexpr std::string_view kStartMessage = "Starting the core";
constexpr std::string_view kStartedMessage = "Core started on the runtime in ";
constexpr std::string_view kFailedMessage = "Core start-up failed";

}  // namespace

AppServices::AppServices(PlatformServices& platform)
    : platform_(platform),
      paths_(platform.DataDirectory()),
      profileStore_(paths_),
      settingsService_(paths_),
      updateClient_(platform.PlatformId(), platform.AppVersion(), platform.UpdateAddress()) {}

AppServices::~AppServices() = default;

AppServices& AppServices::Initialize(PlatformServices& platform) {
  std::lock_guard lock(instanceGate);
  if (AppServices* existing = instance.load()) return *existing;
  auto* created = new AppServices(platform);
  // Stored only once construction is complete, because Current and CurrentOrNull read the pointer
  // without taking instanceGate.
  instance.store(created);
  return *created;
}

AppServices& AppServices::Current() {
  AppServices* current = instance.load();
  if (current == nullptr) throw core::InvalidOperationError(kNotInitializedMessage);
  return *current;
}

AppServices* AppServices::CurrentOrNull() { return instance.load(); }

void AppServices::Shutdown() {
  std::lock_guard lock(instanceGate);
  // Cleared before the wait, so Current throws from here on, while a concurrent Initialize blocks
  // on instanceGate until the old container is gone.
  AppServices* current = instance.exchange(nullptr);
  if (current == nullptr) return;
  // A preparation still under way finishes first, so that nothing runs on a destroyed container.
  QThreadPool::globalInstance()->waitForDone();
  // Members go in reverse order of declaration: the platform subscription, then the session, then
  // the context it was built on.
  delete current;
}

QFuture<core::SessionManager*> AppServices::EnsureStartedAsync() {
  auto promise = std::make_shared<QPromise<core::SessionManager*>>();
  QFuture<core::SessionManager*> future = promise->future();
  promise->start();
  {
    // The check and the push_back share one lock: either finished_ is already set here, or
    // Complete finds this promise in the list. With two separate locks a caller could be left with
    // a future that nobody finishes.
    std::lock_guard lock(gate_);
    if (finished_) {
      if (failure_) {
        promise->setException(failure_);
      } else {
        promise->addResult(manager_);
      }
      promise->finish();
      return future;
    }
    waiters_.push_back(promise);
  }
  if (startRequested_.exchange(1) == 0) {
    QThreadPool::globalInstance()->start([this] { RunStartup(); });
  }
  return future;
}

void AppServices::RunStartup() {
  core::FileLog::Write(kStartMessage);
  try {
    // result() blocks this pool thread until the layout is ready and rethrows a failed preparation
    // into the catch below.
    core::RuntimeLayout layout =
        platform_.PrepareRuntimeAsync([this](double fraction) { preparationProgress_.Raise(fraction); }).result();
    context_.emplace(paths_, layout, platform_.ProcessLauncher(), platform_.LauncherPath(),
                     platform_.AppVersion().ToString(), profileStore_, settingsService_);
    context_->setRelayEndpoint(platform_.Relay());
    session_ = std::make_unique<core::SessionManager>(*context_);
    platformSubscription_ = session_->SnapshotChanged().Subscribe(
        [this](const core::SessionSnapshot& snapshot) { platform_.OnSnapshotChanged(snapshot); });
    core::FileLog::Write(std::string(kStartedMessage) + layout.Root().string());
    Complete(session_.get(), nullptr);
  } catch (...) {
    core::FileLog::Write(kFailedMessage, std::current_exception());
    Complete(nullptr, std::current_exception());
  }
}

void AppServices::Complete(core::SessionManager* manager, std::exception_ptr failure) {
  std::vector<std::shared_ptr<QPromise<core::SessionManager*>>> waiters;
  {
    std::lock_guard lock(gate_);
    finished_ = true;
    manager_ = manager;
    failure_ = failure;
    waiters.swap(waiters_);
  }
  // Settled outside the lock: a continuation may run right here and call SessionOrNull, which
  // would deadlock on gate_.
  for (auto& waiter : waiters) {
    if (failure) {
      waiter->setException(failure);
    } else {
      waiter->addResult(manager);
    }
    waiter->finish();
  }
}

core::SessionManager* AppServices::SessionOrNull() const {
  std::lock_guard lock(gate_);
  return finished_ ? manager_ : nullptr;
}

std::exception_ptr AppServices::StartupFailure() const {
  std::lock_guard lock(gate_);
  return failure_;
}

}  // namespace quorvel::app
