#pragma once
// The desktop window's lifetime: a close request while a server runs becomes a graceful stop, and the
// application exits once the server has stopped.
#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <functional>

namespace quorvel::app {

class AppServices;

// The session as the lifetime sees it; the real one is the session manager of AppServices.
struct SessionControl {
  std::function<bool()> isActive;
  std::function<QFuture<void>()> stopAsync;
  std::function<void()> kill;

  static SessionControl Of(AppServices& services);
};

class DesktopLifetime : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the application")
  Q_PROPERTY(bool stopping READ stopping NOTIFY stoppingChanged)

 public:
  static constexpr int kExitAfterKill = 1;

  explicit DesktopLifetime(SessionControl session, QObject* parent = nullptr);

  bool stopping() const { return stopping_; }
  // True when the close must wait: a server runs, and its graceful stop has begun (or already had). When the
  // stop ends, exitRequested(0) follows; when it fails, the server is killed and exitRequested(1) follows.
  Q_INVOKABLE bool interceptClose();

 Q_SIGNALS:
  void stoppingChanged();
  void exitRequested(int code);

 private:
  SessionControl session_;
  bool stopping_ = false;
};

}  // namespace quorvel::app
