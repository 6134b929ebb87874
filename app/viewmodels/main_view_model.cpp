#include "main_view_model.h"
#include "continuation.h"

#include <QFuture>
#include <QTimer>

#include "app_services.h"
#include "home_view_model.h"
#include "settings_view_model.h"
#include "sound_effects.h"
#include "theme.h"
#include "update_dialog_view_model.h"
#include "worker_future.h"

namespace quorvel::app {

ConfirmDialogViewModel::ConfirmDialogViewModel(QString title, QString message, std::function<void()> onClose,
                                               QObject* parent)
    : QObject(parent), title_(std::move(title)), message_(std::move(message)), onClose_(std::move(onClose)) {
  // Futures from ResultTask() count as started from here and stay unfinished until Close() or the
  // destructor adds the single answer.
  result_.start();
  confirm_ = new Command(this, [this](const QVariant&) { Close(true); });
  cancel_ = new Command(this, [this](const QVariant&) { Close(false); });
}

ConfirmDialogViewModel::~ConfirmDialogViewModel() {
  // A dialog dropped without an answer answers no, so that nobody waits for ever.
  if (!answered_) {
    result_.addResult(false);
    result_.finish();
  }
}

void ConfirmDialogViewModel::Close(bool answer) {
  if (answered_) return;
  // Set before the result goes out, so a second press, or a caller that reacts by closing again,
  // meets the early return and cannot add another result.
  answered_ = true;
  result_.addResult(answer);
  result_.finish();
  // The callback given by ShowConfirmAsync() clears the overlay, which only schedules this
  // dialog's deletion, so the object is still valid while the calling command returns.
  if (onClose_) onClose_();
}

MainViewModel::MainViewModel(AppServices& services, QObject* parent) : QObject(parent), services_(services) {
  goBack_ = new Command(this, [this](const QVariant&) { tryGoBack(); });
  openSettings_ = new Command(this, [this](const QVariant&) { Navigate(new SettingsViewModel(*this)); });
  home_ = new HomeViewModel(services, *this, this);
  currentPage_ = home_;
  if (CanCheckForUpdates()) CheckForUpdateAsync();  // its outcome is ignored
}

MainViewModel::~MainViewModel() = default;

QString MainViewModel::KindOf(const QObject* object) {
  if (object == nullptr) return {};
  // The last "::" section is kept: "quorvel::app::HomeViewModel" becomes "HomeViewModel".
  const QString name = QString::fromLatin1(object->metaObject()->className());
  return name.section(QStringLiteral("::"), -1);
}

void MainViewModel::Navigate(QObject* page) {
  if (page == nullptr) return;
  page->setParent(this);
  // Pushed before the page changes, because canGoBack is notified by currentPageChanged and reads
  // the history.
  history_.push_back(currentPage_);
  SetCurrentPage(page);
}

void MainViewModel::SetCurrentPage(QObject* page) {
  if (currentPage_ == page) return;
  currentPage_ = page;
  Q_EMIT currentPageChanged();
}

bool MainViewModel::tryGoBack() {
  if (auto* confirm = qobject_cast<ConfirmDialogViewModel*>(overlay_)) {
    // Going through the cancel command answers the waiting caller at once, not only when the
    // deferred deletion runs.
    confirm->cancelCommand()->execute();
    return true;
  }
  if (overlay_ != nullptr) {
    SetOverlay(nullptr);
    return true;
  }
  if (history_.empty()) return false;
  QObject* left = currentPage_;
  SetCurrentPage(history_.back());
  history_.pop_back();
  // The page that was left is dropped once its view has let go of it.
  if (left != home_) left->deleteLater();
  return true;
}

void MainViewModel::backdropPressed() {
  if (auto* update = qobject_cast<UpdateDialogViewModel*>(overlay_); update && update->isDownloading()) return;
  tryGoBack();
}

void MainViewModel::SetOverlay(QObject* overlay) {
  if (overlay_ == overlay) return;
  QObject* previous = overlay_;
  overlay_ = overlay;
  if (overlay_ != nullptr) overlay_->setParent(this);
  Q_EMIT overlayChanged();
  if (previous != nullptr) previous->deleteLater();
  if (overlay_ != nullptr) SoundEffects::Play(SoundEffect::Open);
}

void MainViewModel::SetStatusMessage(const QString& message) {
  if (statusMessage_ == message) return;
  statusMessage_ = message;
  Q_EMIT statusMessageChanged();
}

void MainViewModel::ShowToast(const QString& message) {
  SetStatusMessage(message);
  // With notices at 0 ms and 1000 ms, the first timer fires at 1800 ms, finds serial 1 against 2
  // and does nothing; the second clears the text at 2800 ms.
  const int serial = ++toastSerial_;
  QTimer::singleShot(kToastDurationMs, this, [this, serial] {
    // A newer notice keeps its own full time, also one with the same text; this timer clears only its own.
    if (serial == toastSerial_) SetStatusMessage(QString());
  });
}

QFuture<bool> MainViewModel::ShowConfirmAsync(const QString& title, const QString& message) {
  auto* dialog = new ConfirmDialogViewModel(title, message, [this] { SetOverlay(nullptr); });
  QFuture<bool> answer = dialog->ResultTask();
  SetOverlay(dialog);
  return answer;
}

bool MainViewModel::CanCheckForUpdates() const { return services_.updateClient().HasAddress(); }

QFuture<bool> MainViewModel::CheckForUpdateAsync() {
  if (!CanCheckForUpdates()) return QtFuture::makeReadyFuture(false);
  const core::UpdateClient& client = services_.updateClient();
  return Then(this, RunOnWorker([&client] { return client.FetchRelease(); }),
              [this](QFuture<std::optional<core::ReleaseInfo>> fetched) {
                const std::optional<core::ReleaseInfo> release = fetched.result();
                if (!release) return false;
                SetOverlay(new UpdateDialogViewModel(*release, *this));
                return true;
              });
}

void MainViewModel::setTheme(int choice) {
  // The change is applied to a copy of the current settings, so the other fields keep their
  // values.
  services_.settingsService().Update([choice](const core::AppSettings& current) {
    core::AppSettings next = current;
    next.theme = static_cast<core::ThemeChoice>(choice);
    return next;
  });
  ApplyTheme(choice);
  SoundEffects::Play(SoundEffect::Toggle);
}

}  // namespace quorvel::app
