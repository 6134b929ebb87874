#pragma once
// The home screen's picture of a session snapshot: one immutable value the view binds to, so that a snapshot
// that changes nothing on screen raises no notification.
#include <QtQml/qqmlregistration.h>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

#include "quorvel/core/session/session_snapshot.h"

namespace quorvel::app {

// Drives the central figure of the status scene.
enum class StatusKind : int { Idle = 0, Busy = 1, Running = 2 };

class ServerStatusView {
  Q_GADGET
  QML_VALUE_TYPE(serverStatusView)
  Q_PROPERTY(bool isActive MEMBER isActive CONSTANT)
  Q_PROPERTY(bool isBusy MEMBER isBusy CONSTANT)
  Q_PROPERTY(bool isRunning MEMBER isRunning CONSTANT)
  Q_PROPERTY(bool isFailed MEMBER isFailed CONSTANT)
  Q_PROPERTY(QString statusText MEMBER statusText CONSTANT)
  Q_PROPERTY(bool showProgress MEMBER showProgress CONSTANT)
  Q_PROPERTY(bool isIndeterminate MEMBER isIndeterminate CONSTANT)
  Q_PROPERTY(double progress MEMBER progress CONSTANT)
  Q_PROPERTY(QString profileName MEMBER profileName CONSTANT)
  Q_PROPERTY(QString publicAddress READ publicAddressText CONSTANT)
  Q_PROPERTY(bool tunnelPending MEMBER tunnelPending CONSTANT)
  Q_PROPERTY(QString tunnelText MEMBER tunnelText CONSTANT)
  Q_PROPERTY(QString occupancyText MEMBER occupancyText CONSTANT)
  Q_PROPERTY(QStringList names MEMBER names CONSTANT)
  Q_PROPERTY(int kind READ kindValue CONSTANT)
  Q_PROPERTY(bool hasPublicAddress READ hasPublicAddress CONSTANT)
  Q_PROPERTY(QString host READ host CONSTANT)
  Q_PROPERTY(QString port READ port CONSTANT)
  Q_PROPERTY(bool hasNames READ hasNames CONSTANT)

 public:
  static constexpr QChar kOccupancySeparator = u'/';

  bool isActive = false;
  bool isBusy = false;
  bool isRunning = false;
  bool isFailed = false;
  QString statusText;
  bool showProgress = false;
  bool isIndeterminate = false;
  double progress = 0;
  QString profileName;
  std::optional<QString> publicAddress;
  bool tunnelPending = false;
  // Why the address is not there yet, while the tunnel is pending: connecting, retrying, refused.
  QString tunnelText;
  QString occupancyText;
  QStringList names;
  StatusKind kind = StatusKind::Idle;

  // The view of `snapshot`; `preparation` is the runtime-preparation fraction while a start waits for it.
  static ServerStatusView From(const core::SessionSnapshot& snapshot, std::optional<double> preparation);
  static const ServerStatusView& Initial();

  bool hasPublicAddress() const { return publicAddress.has_value(); }
  // The part of the address before the first colon; the whole address when it has none.
  QString host() const;
  // The second colon-separated part; empty when there is none.
  QString port() const;
  bool hasNames() const { return !names.isEmpty(); }
  QString publicAddressText() const { return publicAddress.value_or(QString()); }
  int kindValue() const { return static_cast<int>(kind); }

  friend bool operator==(const ServerStatusView&, const ServerStatusView&) = default;
};

}  // namespace quorvel::app

Q_DECLARE_METATYPE(quorvel::app::ServerStatusView)
