#include "home_view_model.h"
#include "continuation.h"

#include <QFuture>
#include <QMetaObject>
#include <algorithm>
#include <cctype>

#include "app_services.h"
#include "console_view_model.h"
#include "main_view_model.h"
#include "new_profile_view_model.h"
#include "option_catalog.h"
#include "quorvel/core/services/file_log.h"
#include "sound_effects.h"
#include "texts.h"
#include "worker_future.h"

namespace quorvel::app {
namespace {

constexpr std::string_view kStartLogPrefix = "Start requested for profile ";
constexpr std::string_view kStartResultPrefix = "Start result: ";

// Uses the enum member's name in lower case as the text key, so a member named "Alpha" looks up
// "alpha". A value without a name shows as its number.
template <typename Enum>
QString OptionLabel(Enum value) {
  for (const auto& [member, name] : core::json::EnumNames<Enum>::kNames) {
    if (member == value) {
      std::string key(name);
      // The parameter is unsigned char because tolower is undefined for negative char values.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      return Texts::Tr(key);
    }
  }
  return QString::number(static_cast<int>(value));
}

void Finish(const std::shared_ptr<QPromise<void>>& promise) { promise->finish(); }

}  // namespace

ProfileItemViewModel::ProfileItemViewModel(core::ProfileEntry entry, QObject* parent)
    : QObject(parent), entry_(std::move(entry)) {}

QString ProfileItemViewModel::optionALabel() const { return OptionLabel(entry_.profile.optionA); }
QString ProfileItemViewModel::optionBLabel() const { return OptionLabel(entry_.profile.optionB); }
QString ProfileItemViewModel::optionBDetail() const {
  return OptionCatalog::OptionBSprite(static_cast<int>(entry_.profile.optionB));
}
QString ProfileItemViewModel::optionCDetail() const {
  return OptionCatalog::OptionCSprite(static_cast<int>(entry_.profile.optionC));
}

void ProfileItemViewModel::SetIsActive(bool value) {
  if (isActive_ == value) return;
  isActive_ = value;
  Q_EMIT isActiveChanged();
}

HomeViewModel::HomeViewModel(AppServices& services, MainViewModel& main, QObject* parent)
    : QObject(parent), services_(services), main_(main), status_(ServerStatusView::Initial()) {
  addProfile_ =
      new Command(this, [this](const QVariant&) { main_.Navigate(new NewProfileViewModel(services_, main_)); });
  start_ = Command::Async(
      this, [this](const QVariant& p) { return StartAsync(qobject_cast<ProfileItemViewModel*>(p.value<QObject*>())); });
  stop_ = Command::Async(this, [this](const QVariant&) { return StopAsync(); });
  delete_ = Command::Async(this, [this](const QVariant& p) {
    return DeleteAsync(qobject_cast<ProfileItemViewModel*>(p.value<QObject*>()));
  });
  copyHost_ = Command::Async(this, [this](const QVariant&) { return CopyTextAsync(status_.host()); });
  copyPort_ = Command::Async(this, [this](const QVariant&) { return CopyTextAsync(status_.port()); });
  share_ = Command::Async(this, [this](const QVariant&) { return ShareAsync(); });
  openConsole_ = new Command(this, [this](const QVariant&) {
    if (core::SessionManager* manager = services_.SessionOrNull()) main_.Navigate(new ConsoleViewModel(*manager));
  });

  profilesSubscription_ = services_.profileStore().Changed().Subscribe([this] {
    QMetaObject::invokeMethod(
        this, [this] { ReloadProfiles(); }, Qt::QueuedConnection);
  });
  progressSubscription_ = services_.PreparationProgress().Subscribe([this](double fraction) {
    QMetaObject::invokeMethod(
        this,
        [this, fraction] {
          preparationProgress_ = fraction;
          Refresh();
        },
        Qt::QueuedConnection);
  });
  ReloadProfiles();

  Then(this, services_.EnsureStartedAsync(), [this](QFuture<core::SessionManager*> started) {
    try {
      Attach(*started.result());
    } catch (...) {
      SetProblem(Texts::Format("problem_runtime", {DescribeFailure(std::current_exception())}));
    }
  });
}

HomeViewModel::~HomeViewModel() {
  // Handlers that may be running on other threads are waited for before the members go.
  snapshotSubscription_.Reset();
  progressSubscription_.Reset();
  profilesSubscription_.Reset();
}

void HomeViewModel::ReloadProfiles() {
  for (QObject* item : profiles_) item->deleteLater();
  profiles_.clear();
  try {
    for (auto& entry : services_.profileStore().List())
      profiles_.append(new ProfileItemViewModel(std::move(entry), this));
  } catch (...) {
    SetProblem(Texts::Format("problem_profiles", {DescribeFailure(std::current_exception())}));
  }
  Q_EMIT profilesChanged();
  Refresh();
}

void HomeViewModel::Attach(core::SessionManager& manager) {
  attached_ = &manager;
  snapshotSubscription_ =
      manager.SnapshotChanged().Subscribe([this](const core::SessionSnapshot& s) { OnSnapshot(s); });
  // A manager that has hosted nothing has nothing to show; its idle state must not replace a start that is under
  // way (each start attaches), or the screen falls back to idle, and sounds "offline", on its way to running.
  const core::SessionSnapshot current = manager.Snapshot();
  if (!(current == core::SessionSnapshot{})) OnSnapshot(current);
}

void HomeViewModel::OnSnapshot(const core::SessionSnapshot& snapshot) {
  QMetaObject::invokeMethod(
      this, [this, snapshot] { ApplySnapshot(snapshot); }, Qt::QueuedConnection);
}

void HomeViewModel::ApplySnapshot(const core::SessionSnapshot& snapshot) {
  // The core records a session (and starts its tunnel) before it launches the server: a session whose server has
  // not started yet is a start under way, not an idle screen. After a server's end it is the end.
  const bool launching =
      snapshot.activeEntry && std::holds_alternative<core::ServerStopped>(snapshot.serverState) &&
      (std::holds_alternative<core::ServerStarting>(snapshot_.serverState) ||
       (std::holds_alternative<core::ServerStopped>(snapshot_.serverState) && !snapshot_.activeEntry));
  snapshot_ = launching ? snapshot.WithServerState(core::ServerStarting{}) : snapshot;
  if (!std::holds_alternative<core::ServerStarting>(snapshot.serverState)) preparationProgress_.reset();
  Refresh();
}

void HomeViewModel::Refresh() {
  // A copy, because status_ is overwritten before the sounds compare old with new. Only a
  // transition sounds: a second running status with other details emits the signal but plays
  // nothing.
  const ServerStatusView old = status_;
  ServerStatusView next = ServerStatusView::From(snapshot_, preparationProgress_);
  if (!(next == old)) {
    status_ = std::move(next);
    Q_EMIT statusChanged();
    if (status_.isRunning && !old.isRunning) {
      SoundEffects::Play(SoundEffect::Online);
    } else if (status_.isFailed && !old.isFailed) {
      SoundEffects::Play(SoundEffect::Error);
    } else if (!status_.isActive && old.isActive && !status_.isFailed) {
      SoundEffects::Play(SoundEffect::Offline);
    }
  }
  QString activeId;
  if (status_.isActive && snapshot_.activeEntry) activeId = QString::fromStdString(snapshot_.activeEntry->profile.id);
  for (QObject* object : profiles_) {
    auto* item = static_cast<ProfileItemViewModel*>(object);
    // The test for an empty id keeps a row from being marked when no session is active.
    item->SetIsActive(!activeId.isEmpty() && item->id() == activeId);
  }
}

void HomeViewModel::SetProblem(const QString& text) {
  if (problem_ == text) return;
  problem_ = text;
  Q_EMIT problemChanged();
}

QString HomeViewModel::DescribeFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QStringLiteral("?");
  }
}

QFuture<void> HomeViewModel::StartAsync(ProfileItemViewModel* item) {
  if (item == nullptr) return QtFuture::makeReadyFuture();
  const core::ProfileEntry entry = item->Entry();
  const std::string id = entry.profile.id;
  SetProblem(QString());
  // The start shows at once, before the core is ready.
  core::SessionSnapshot provisional = snapshot_.WithServerState(core::ServerStarting{});
  provisional.activeEntry = entry;
  snapshot_ = provisional;
  Refresh();
  core::FileLog::Write(std::string(kStartLogPrefix) + id);

  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> done = promise->future();
  promise->start();
  auto fail = [this, promise](std::exception_ptr error) {
    core::FileLog::Write("Start failed", error);
    SetProblem(Texts::Format("problem_start", {DescribeFailure(error)}));
    // The provisional start is taken back: the screen shows what the core really has.
    ApplySnapshot(attached_ ? attached_->Snapshot() : core::SessionSnapshot{});
    Finish(promise);
  };
  Then(this, services_.EnsureStartedAsync(), [this, id, promise, fail](QFuture<core::SessionManager*> started) {
    core::SessionManager* manager = nullptr;
    try {
      manager = started.result();
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    Attach(*manager);
    Then(this, RunOnWorker([manager, id] { return manager->Start(id); }), [promise, fail](QFuture<bool> result) {
      try {
        const bool ok = result.result();
        core::FileLog::Write(std::string(kStartResultPrefix) + (ok ? "true" : "false"));
        Finish(promise);
      } catch (...) {
        fail(std::current_exception());
      }
    });
  });
  return done;
}

QFuture<void> HomeViewModel::StopAsync() {
  core::SessionManager* manager = services_.SessionOrNull();
  if (manager == nullptr) return QtFuture::makeReadyFuture();
  // The job holds a plain pointer, so the manager has to outlive it.
  return RunOnWorker([manager] { manager->Stop(); });
}

QFuture<void> HomeViewModel::DeleteAsync(ProfileItemViewModel* item) {
  if (item == nullptr) return QtFuture::makeReadyFuture();
  // Only the id is kept for the handler, as the row may be replaced while the question is open.
  // The list itself changes through ReloadProfiles, not here.
  const std::string id = item->Entry().profile.id;
  const QString question = Texts::Format("delete_question", {item->name()});
  return Then(this, main_.ShowConfirmAsync(question, Texts::Tr("delete_message")), [this, id](QFuture<bool> answer) {
    if (answer.result()) services_.profileStore().Delete(id);
  });
}

QFuture<void> HomeViewModel::CopyTextAsync(const QString& text) {
  // CopyToClipboard() yields a callable that may be unset, so it is tested before it is called.
  if (text.isEmpty() || !main_.CopyToClipboard()) return QtFuture::makeReadyFuture();
  return Then(this, main_.CopyToClipboard()(text), [this](QFuture<void> copied) {
    // The future has already finished here; the call is there to rethrow a failed copy before the
    // sound and the toast report success.
    copied.waitForFinished();
    SoundEffects::Play(SoundEffect::Copy);
    main_.ShowToast(Texts::Tr("copied"));
  });
}

QFuture<void> HomeViewModel::ShareAsync() {
  if (!status_.hasPublicAddress()) return QtFuture::makeReadyFuture();
  const QString text = Texts::Format("share_text", {status_.profileName, status_.host(), status_.port()});
  return Then(this, services_.platform().ShareTextAsync(text), [this, text](QFuture<bool> shared) {
    // When the platform did not share the text, it is copied instead, provided a clipboard is
    // available.
    if (shared.result() || !main_.CopyToClipboard()) return;
    Then(this, main_.CopyToClipboard()(text), [this](QFuture<void> copied) {
      copied.waitForFinished();
      main_.ShowToast(Texts::Tr("copied"));
    });
  });
}

}  // namespace quorvel::app
