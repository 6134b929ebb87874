#pragma once
// The first page: the saved profiles, the state of the hosting session, and its actions (start, stop, delete,
// copy or share the public address, open the console, create a profile).
#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "command.h"
#include "quorvel/core/event.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/storage/profile.h"
#include "server_status_view.h"

namespace quorvel::app {

class AppServices;
class MainViewModel;

// A row's entry never changes after construction, which is why its properties apart from isActive
// can be CONSTANT. An edited profile shows up as a new row made by ReloadProfiles.
class ProfileItemViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the home screen")
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString optionALabel READ optionALabel CONSTANT)
  Q_PROPERTY(QString optionBLabel READ optionBLabel CONSTANT)
  Q_PROPERTY(QString optionBDetail READ optionBDetail CONSTANT)
  Q_PROPERTY(QString optionCDetail READ optionCDetail CONSTANT)
  Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)

 public:
  explicit ProfileItemViewModel(core::ProfileEntry entry, QObject* parent = nullptr);

  // The reference is valid only while the row lives, and a reload deletes rows, so copy what is
  // needed across a wait.
  const core::ProfileEntry& Entry() const { return entry_; }
  QString id() const { return QString::fromStdString(entry_.profile.id); }
  QString name() const { return QString::fromStdString(entry_.profile.name); }
  QString optionALabel() const;
  QString optionBLabel() const;
  QString optionBDetail() const;
  QString optionCDetail() const;
  bool isActive() const { return isActive_; }
  void SetIsActive(bool value);

 Q_SIGNALS:
  void isActiveChanged();

 private:
  core::ProfileEntry entry_;
  bool isActive_ = false;
};

class HomeViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the shell")
  Q_PROPERTY(QList<QObject*> profiles READ profiles NOTIFY profilesChanged)
  Q_PROPERTY(bool hasProfiles READ hasProfiles NOTIFY profilesChanged)
  Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY profilesChanged)
  Q_PROPERTY(quorvel::app::ServerStatusView status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool isIdle READ isIdle NOTIFY statusChanged)
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
  Q_PROPERTY(quorvel::app::Command* addProfileCommand READ addProfileCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* startCommand READ startCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* stopCommand READ stopCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* deleteCommand READ deleteCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* copyHostCommand READ copyHostCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* copyPortCommand READ copyPortCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* shareCommand READ shareCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* openConsoleCommand READ openConsoleCommand CONSTANT)

 public:
  HomeViewModel(AppServices& services, MainViewModel& main, QObject* parent = nullptr);
  ~HomeViewModel() override;

  QList<QObject*> profiles() const { return profiles_; }
  bool hasProfiles() const { return !profiles_.isEmpty(); }
  bool isEmpty() const { return profiles_.isEmpty(); }
  const ServerStatusView& status() const { return status_; }
  bool isIdle() const { return !status_.isActive; }
  // What stands in the way of hosting, in words (a missing runtime bundle, another program hosting, a start
  // that failed); empty when nothing does.
  QString problem() const { return problem_; }

  Command* addProfileCommand() const { return addProfile_; }
  Command* startCommand() const { return start_; }
  Command* stopCommand() const { return stop_; }
  Command* deleteCommand() const { return delete_; }
  Command* copyHostCommand() const { return copyHost_; }
  Command* copyPortCommand() const { return copyPort_; }
  Command* shareCommand() const { return share_; }
  Command* openConsoleCommand() const { return openConsole_; }

  // Replaces all rows with new objects, so pointers to earlier rows must not be kept.
  void ReloadProfiles();
  // Runs once the core is up and again on each start. The manager is not owned and must stay alive
  // while attached.
  void Attach(core::SessionManager& manager);
  // From any thread.
  void OnSnapshot(const core::SessionSnapshot& snapshot);

  // With nothing to act on (a null item, no manager, empty text, no clipboard, no public address)
  // these return a finished future and do nothing.
  QFuture<void> StartAsync(ProfileItemViewModel* item);
  QFuture<void> StopAsync();
  QFuture<void> DeleteAsync(ProfileItemViewModel* item);
  QFuture<void> CopyTextAsync(const QString& text);
  QFuture<void> ShareAsync();

 Q_SIGNALS:
  void profilesChanged();
  void statusChanged();
  void problemChanged();

 private:
  void Refresh();
  void ApplySnapshot(const core::SessionSnapshot& snapshot);
  void SetProblem(const QString& text);
  // Expects a non-null exception; one not derived from std::exception is described as "?".
  static QString DescribeFailure(std::exception_ptr error);

  AppServices& services_;
  MainViewModel& main_;
  // May hold a provisional or adjusted starting state rather than exactly what the core last
  // reported.
  core::SessionSnapshot snapshot_;
  // Holds ProfileItemViewModel objects only; Refresh relies on this for its static_cast.
  QList<QObject*> profiles_;
  ServerStatusView status_;
  // Empty when no preparation is being reported; cleared by a snapshot whose server state is not
  // starting.
  std::optional<double> preparationProgress_;
  QString problem_;
  // Null until the first Attach; a failed start then falls back to an empty snapshot.
  core::SessionManager* attached_ = nullptr;

  // Created once in the constructor, so the pointers stay the same, as the CONSTANT properties
  // require.
  Command* addProfile_;
  Command* start_;
  Command* stop_;
  Command* delete_;
  Command* copyHost_;
  Command* copyPort_;
  Command* share_;
  Command* openConsole_;

  // Declared last, so they are destroyed before the members their callbacks use.
  core::EventSubscription profilesSubscription_;
  core::EventSubscription progressSubscription_;
  core::EventSubscription snapshotSubscription_;
};

}  // namespace quorvel::app
