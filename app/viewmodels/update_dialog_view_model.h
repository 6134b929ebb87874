#pragma once
// The offer of a newer release: its version and notes, and its installation by the platform with progress, which
// the user may cancel.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <stop_token>

#include "command.h"
#include "quorvel/core/services/release_info.h"

namespace quorvel::app {

class MainViewModel;

class UpdateDialogViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the shell")
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QStringList notes READ notes CONSTANT)
  Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
  Q_PROPERTY(bool isIdle READ isIdle NOTIFY isDownloadingChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(quorvel::app::Command* installCommand READ installCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* dismissCommand READ dismissCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* cancelCommand READ cancelCommand CONSTANT)

 public:
  // At 100 ms the view gets at most about ten progress updates a second, however often the
  // platform reports.
  static constexpr int kProgressPollMs = 100;

  UpdateDialogViewModel(core::ReleaseInfo release, MainViewModel& main, QObject* parent = nullptr);

  QString versionText() const { return QString::fromStdString(release_.version); }
  QStringList notes() const { return notes_; }
  bool isDownloading() const { return isDownloading_; }
  bool isIdle() const { return !isDownloading_; }
  double progress() const { return progress_; }
  Command* installCommand() const { return install_; }
  Command* dismissCommand() const { return dismiss_; }
  // Stops the download under way; it can run while one is, and once per download.
  Command* cancelCommand() const { return cancel_; }

  QFuture<void> InstallAsync();

 Q_SIGNALS:
  void isDownloadingChanged();
  void progressChanged();

 private:
  void SetIsDownloading(bool value);
  void SetProgress(double value);

  core::ReleaseInfo release_;
  MainViewModel& main_;
  QStringList notes_;
  bool isDownloading_ = false;
  double progress_ = 0;
  Command* install_;
  Command* dismiss_;
  Command* cancel_;
  // The cancellation of the download under way; a new one for each download.
  std::stop_source cancelSource_;
};

}  // namespace quorvel::app
