#include "update_dialog_view_model.h"
#include "continuation.h"

#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <memory>

#include "app_services.h"
#include "main_view_model.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/protocol/errors.h"
#include "texts.h"

namespace quorvel::app {

UpdateDialogViewModel::UpdateDialogViewModel(core::ReleaseInfo release, MainViewModel& main, QObject* parent)
    : QObject(parent), release_(std::move(release)), main_(main) {
  for (const auto& line : release_.LocalizedNotes()) notes_.append(QString::fromStdString(line));
  install_ = Command::Async(this, [this](const QVariant&) { return InstallAsync(); });
  dismiss_ = new Command(this, [this](const QVariant&) { main_.SetOverlay(nullptr); });
  cancel_ = new Command(
      this,
      [this](const QVariant&) {
        cancelSource_.request_stop();
        cancel_->RaiseCanExecuteChanged();
      },
      [this] { return isDownloading_ && !cancelSource_.stop_requested(); });
}

QFuture<void> UpdateDialogViewModel::InstallAsync() {
  cancelSource_ = std::stop_source();
  SetIsDownloading(true);
  // The download reports on its own thread, and may outlive this dialog: it writes one shared value, which the
  // dialog reads on its timer while it is open.
  auto reported = std::make_shared<std::atomic<double>>(0.0);
  auto* poll = new QTimer(this);
  poll->setInterval(kProgressPollMs);
  connect(poll, &QTimer::timeout, this, [this, reported] { SetProgress(reported->load()); });
  poll->start();
  MainViewModel* main = &main_;
  auto progress = [reported](double fraction) { reported->store(fraction); };
  QFuture<void> installation =
      main_.services().platform().InstallUpdateAsync(release_, progress, cancelSource_.get_token());
  return Then(this, installation, [this, main, poll, reported](QFuture<void> done) {
    poll->deleteLater();
    SetProgress(reported->load());
    try {
      done.waitForFinished();
    } catch (const protocol::OperationCancelled&) {
      main->ShowToast(Texts::Tr("update_cancelled"));
    } catch (const std::exception& error) {
      core::FileLog::Write("Update installation failed", error);
      main->ShowToast(Texts::Tr("update_failed"));
    } catch (...) {
      main->ShowToast(Texts::Tr("update_failed"));
    }
    SetIsDownloading(false);
  });
}

void UpdateDialogViewModel::SetIsDownloading(bool value) {
  if (isDownloading_ == value) return;
  isDownloading_ = value;
  Q_EMIT isDownloadingChanged();
  cancel_->RaiseCanExecuteChanged();
}

void UpdateDialogViewModel::SetProgress(double value) {
  if (progress_ == value) return;
  progress_ = value;
  Q_EMIT progressChanged();
}

}  // namespace quorvel::app
