/*
 * Shows one release and runs its installation. Progress travels from the platform's callback into
 * a shared atomic, from there by timer into the progress property, and a continuation ends the
 * polling, reports a failure as a toast and returns the dialog to idle.
 */
#include "continuation.h"
#include "update_dialog_view_model.h"

#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <memory>

#include "app_services.h"
#include "main_view_model.h"
#include "quorvel/core/services/file_log.h"
#include "texts.h"

namespace quorvel::app {

UpdateDialogViewModel::UpdateDialogViewModel(core::ReleaseInfo release, MainViewModel& main, QObject* parent)
    : QObject(parent), release_(std::move(release)), main_(main) {
  for (const auto& line : release_.LocalizedNotes()) notes_.append(QString::fromStdString(line));
  install_ = Command::Async(this, [this](const QVariant&) { return InstallAsync(); });
  dismiss_ = new Command(this, [this](const QVariant&) { main_.SetOverlay(nullptr); });
}

QFuture<void> UpdateDialogViewModel::InstallAsync() {
  SetIsDownloading(true);
  // The download reports on its own thread, and may outlive this dialog: it writes one shared value, which the
  // dialog reads on its timer while it is open.
  auto reported = std::make_shared<std::atomic<double>>(0.0);
  auto* poll = new QTimer(this);
  poll->setInterval(kProgressPollMs);
  // The lambda holds its own reference to the shared value, and the connection ends with this
  // dialog.
  connect(poll, &QTimer::timeout, this, [this, reported] { SetProgress(reported->load()); });
  poll->start();
  MainViewModel* main = &main_;
  auto progress = [reported](double fraction) { reported->store(fraction); };
  return Then(this, main_.services().platform().InstallUpdateAsync(release_, progress), [this, main, poll, reported](QFuture<void> done) {
    poll->deleteLater();
    // One last read picks up a fraction stored after the final timer tick.
    SetProgress(reported->load());
    try {
      // Rethrows the installation's exception. It is caught here, so the future returned to the
      // command completes normally even when the installation fails.
      done.waitForFinished();
    } catch (const std::exception& error) {
      core::FileLog::Write("Update installation failed", error);
      main->ShowToast(Texts::Tr("update_failed"));
    } catch (...) {
      main->ShowToast(Texts::Tr("update_failed"));
    }
    // Reached after success and failure alike, so the dialog does not stay in its downloading
    // state.
    SetIsDownloading(false);
  });
}

void UpdateDialogViewModel::SetIsDownloading(bool value) {
  if (isDownloading_ == value) return;
  isDownloading_ = value;
  Q_EMIT isDownloadingChanged();
}

void UpdateDialogViewModel::SetProgress(double value) {
  if (progress_ == value) return;
  progress_ = value;
  Q_EMIT progressChanged();
}

}  // namespace quorvel::app
