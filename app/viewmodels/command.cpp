#include "command.h"
#include "continuation.h"

#include <QFuture>

#include "quorvel/core/services/file_log.h"

namespace quorvel::app {

Command::Command(QObject* parent, Action action, Predicate predicate)
    : QObject(parent), action_(std::move(action)), predicate_(std::move(predicate)) {}

Command::Command(AsyncTag, QObject* parent, AsyncAction action, Predicate predicate)
    : QObject(parent), asyncAction_(std::move(action)), predicate_(std::move(predicate)) {}

Command* Command::Async(QObject* parent, AsyncAction action, Predicate predicate) {
  return new Command(AsyncTag{}, parent, std::move(action), std::move(predicate));
}

bool Command::canExecute() const { return !busy_ && (!predicate_ || predicate_()); }

void Command::execute(const QVariant& parameter) {
  if (!canExecute()) return;
  if (action_) {
    try {
      action_(parameter);
    } catch (...) {
      ReportFailure(std::current_exception());
    }
    return;
  }
  QFuture<void> run;
  try {
    run = asyncAction_(parameter);
  } catch (...) {
    ReportFailure(std::current_exception());
    return;
  }
  // Set before the continuation is attached, so a run that has already finished cannot clear busy_
  // first and leave the command stuck.
  SetBusy(true);
  Then(this, run, [this](QFuture<void> finished) {
    try {
      finished.waitForFinished();  // rethrows what the run failed with
    } catch (...) {
      ReportFailure(std::current_exception());
    }
    SetBusy(false);
  });
}

void Command::SetBusy(bool value) {
  if (busy_ == value) return;
  busy_ = value;
  Q_EMIT busyChanged();
  // canExecute depends on busy_, so a change of one announces both.
  Q_EMIT canExecuteChanged();
}

void Command::ReportFailure(std::exception_ptr error) {
  core::FileLog::Write("A command failed", error);
  QString text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = QString::fromStdString(e.what());
  } catch (...) {
    text = QStringLiteral("unknown error");
  }
  Q_EMIT failed(text);
}

}  // namespace quorvel::app
