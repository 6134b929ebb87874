#pragma once
// A command a view binds a control to: whether it can run now, and running it with an optional parameter.
// An asynchronous command is busy while its run is under way and cannot be started again until it ends.
#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QVariant>
#include <functional>

namespace quorvel::app {

class Command : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Commands belong to their view model")
  Q_PROPERTY(bool canExecute READ canExecute NOTIFY canExecuteChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  using Action = std::function<void(const QVariant& parameter)>;
  using AsyncAction = std::function<QFuture<void>(const QVariant& parameter)>;
  using Predicate = std::function<bool()>;

  // Runs `action` at once; can execute while `predicate` (when given) holds.
  Command(QObject* parent, Action action, Predicate predicate = {});
  // Starts `action` and stays busy until its future has finished.
  static Command* Async(QObject* parent, AsyncAction action, Predicate predicate = {});

  bool canExecute() const;
  bool busy() const { return busy_; }

  // Does nothing when the command cannot execute. A failure of the action is written to the log and announced
  // by `failed`; it never reaches the caller.
  Q_INVOKABLE void execute(const QVariant& parameter = {});
  // Announces that the predicate may give another answer now.
  void RaiseCanExecuteChanged() { Q_EMIT canExecuteChanged(); }

 Q_SIGNALS:
  void canExecuteChanged();
  void busyChanged();
  void failed(const QString& error);

 private:
  struct AsyncTag {};
  Command(AsyncTag, QObject* parent, AsyncAction action, Predicate predicate);
  void SetBusy(bool value);
  void ReportFailure(std::exception_ptr error);

  Action action_;
  AsyncAction asyncAction_;
  Predicate predicate_;
  bool busy_ = false;
};

}  // namespace quorvel::app
