#pragma once
// The root view's model: navigation between pages with a history, one overlay slot for dialogs, a short notice,
// the clipboard hook, the theme switch, and the offer of a newer release at start.
#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "command.h"

Q_MOC_INCLUDE("home_view_model.h")

namespace quorvel::app {

class AppServices;
class HomeViewModel;

class ConfirmDialogViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the shell")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString message READ message CONSTANT)
  Q_PROPERTY(quorvel::app::Command* confirmCommand READ confirmCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* cancelCommand READ cancelCommand CONSTANT)

 public:
  ConfirmDialogViewModel(QString title, QString message, std::function<void()> onClose, QObject* parent = nullptr);
  ~ConfirmDialogViewModel() override;

  QString title() const { return title_; }
  QString message() const { return message_; }
  Command* confirmCommand() const { return confirm_; }
  Command* cancelCommand() const { return cancel_; }
  QFuture<bool> ResultTask() const { return result_.future(); }

 private:
  void Close(bool answer);

  QString title_;
  QString message_;
  std::function<void()> onClose_;
  mutable QPromise<bool> result_;
  bool answered_ = false;
  Command* confirm_;
  Command* cancel_;
};

class MainViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the application")
  Q_PROPERTY(QObject* currentPage READ currentPage NOTIFY currentPageChanged)
  Q_PROPERTY(QString currentPageKind READ currentPageKind NOTIFY currentPageChanged)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY currentPageChanged)
  Q_PROPERTY(QObject* overlay READ overlay NOTIFY overlayChanged)
  Q_PROPERTY(QString overlayKind READ overlayKind NOTIFY overlayChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
  Q_PROPERTY(bool hasStatusMessage READ hasStatusMessage NOTIFY statusMessageChanged)
  Q_PROPERTY(quorvel::app::HomeViewModel* home READ home CONSTANT)
  Q_PROPERTY(quorvel::app::Command* goBackCommand READ goBackCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* openSettingsCommand READ openSettingsCommand CONSTANT)

 public:
  using Clipboard = std::function<QFuture<void>(const QString& text)>;
  static constexpr int kToastDurationMs = 1800;

  explicit MainViewModel(AppServices& services, QObject* parent = nullptr);
  ~MainViewModel() override;

  AppServices& services() const { return services_; }
  HomeViewModel* home() const { return home_; }
  QObject* currentPage() const { return currentPage_; }
  // The view model's type name without its namespace ("HomeViewModel"), which the root view maps to a view.
  QString currentPageKind() const { return KindOf(currentPage_); }
  bool canGoBack() const { return !history_.empty(); }
  QObject* overlay() const { return overlay_; }
  QString overlayKind() const { return KindOf(overlay_); }
  QString statusMessage() const { return statusMessage_; }
  bool hasStatusMessage() const { return !statusMessage_.isEmpty(); }
  Command* goBackCommand() const { return goBack_; }
  Command* openSettingsCommand() const { return openSettings_; }

  // Shows `page`; the current page goes on the history. The shell takes ownership of the page.
  void Navigate(QObject* page);
  // Closes the overlay (a confirmation answers no), else returns to the previous page. False when there was
  // nothing to close or return to: the system then handles the back request.
  Q_INVOKABLE bool tryGoBack();
  // The type name of a view model without its namespace ("HomeViewModel"); the root view maps it to a view.
  Q_INVOKABLE QString kindOf(QObject* model) const { return KindOf(model); }
  // A press on the backdrop behind the overlay: closes it like back, except while an update is downloading.
  Q_INVOKABLE void backdropPressed();
  void ShowToast(const QString& message);
  QFuture<bool> ShowConfirmAsync(const QString& title, const QString& message);
  // True when a newer release was found and offered. Without an update address: false at once, nothing asked.
  QFuture<bool> CheckForUpdateAsync();
  // Whether there is an update server to ask (this build's address, or one given at run time).
  bool CanCheckForUpdates() const;
  // 1 light, 2 dark: saved, applied, and heard.
  Q_INVOKABLE void setTheme(int choice);
  // The scene's theme toggle: to light when dark is in effect, to dark otherwise.
  Q_INVOKABLE void toggleTheme(bool darkInEffect) { setTheme(darkInEffect ? 1 : 2); }

  // Installed by the root view once it has a window; empty until then.
  const Clipboard& CopyToClipboard() const { return copyToClipboard_; }
  void SetCopyToClipboard(Clipboard clipboard) { copyToClipboard_ = std::move(clipboard); }

  // Replaces the overlay; the shell takes ownership. Null closes it.
  void SetOverlay(QObject* overlay);

 Q_SIGNALS:
  void currentPageChanged();
  void overlayChanged();
  void statusMessageChanged();

 private:
  static QString KindOf(const QObject* object);
  void SetCurrentPage(QObject* page);
  void SetStatusMessage(const QString& message);

  AppServices& services_;
  std::vector<QObject*> history_;
  HomeViewModel* home_;
  QObject* currentPage_;
  QObject* overlay_ = nullptr;
  QString statusMessage_;
  int toastSerial_ = 0;  // counts notices: a notice's timer clears it only while no newer one was shown
  Clipboard copyToClipboard_;
  Command* goBack_;
  Command* openSettings_;
};

}  // namespace quorvel::app
