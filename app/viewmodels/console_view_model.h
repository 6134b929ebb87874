#pragma once
// The server console: the recent output lines of the running server, live, and a command line for its input.
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <mutex>
#include <vector>

#include "command.h"
#include "quorvel/core/event.h"
#include "quorvel/core/session/session_manager.h"

namespace quorvel::app {

// The lines shown, oldest first, never more than kMaxLines.
class ConsoleLines : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Owned by the console")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  static constexpr int kMaxLines = 400;
  enum Role { LineRole = Qt::UserRole + 1 };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(lines_.size()); }
  const std::deque<QString>& Lines() const { return lines_; }
  Q_INVOKABLE QString lineAt(int row) const;
  // Appends `added` in order, dropping the oldest lines beyond kMaxLines.
  void Append(std::vector<QString> added);

 Q_SIGNALS:
  void countChanged();

 private:
  std::deque<QString> lines_;
};

class ConsoleViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the home screen")
  Q_PROPERTY(quorvel::app::ConsoleLines* lines READ lines CONSTANT)
  Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)
  Q_PROPERTY(quorvel::app::Command* submitCommand READ submitCommand CONSTANT)

 public:
  static constexpr int kFlushIntervalMs = 33;

  explicit ConsoleViewModel(core::SessionManager& manager, QObject* parent = nullptr);
  ~ConsoleViewModel() override;

  ConsoleLines* lines() const { return lines_; }
  QString input() const { return input_; }
  void setInput(const QString& value);
  Command* submitCommand() const { return submit_; }

  // Sends the input to the server and clears it.
  void Submit();
  // Stops receiving lines (the view calls it when it leaves the window).
  Q_INVOKABLE void detach();

 Q_SIGNALS:
  void inputChanged();
  // After lines were appended, once per batch; the view scrolls to the end.
  void lineAppended();

 private:
  // From the supervisor's reader threads. Lines are gathered and shown at most kFlushIntervalMs apart, so a
  // chatty server costs the screen a few dozen updates a second however fast it prints, and a quiet one shows
  // each line within that time.
  void OnOutputLine(const std::string& line);
  void FlushPending();

  core::SessionManager& manager_;
  ConsoleLines* lines_;
  QString input_;
  Command* submit_;
  QTimer* flushTimer_;
  std::mutex pendingGate_;
  std::deque<std::string> pending_;  // only the newest kMaxLines can ever be shown
  core::EventSubscription outputSubscription_;
};

}  // namespace quorvel::app
