/*
 * Turns a window close into a graceful stop of a running server, followed by an exit request.
 * interceptClose reaches the session through the three functions of SessionControl, starts the
 * stop once, and answers later through exitRequested.
 */
#include "desktop_lifetime.h"
#include "continuation.h"

#include "app_services.h"
#include "quorvel/core/services/file_log.h"
#include "worker_future.h"

namespace quorvel::app {

SessionControl SessionControl::Of(AppServices& services) {
  return {
      [&services] {
        core::SessionManager* manager = services.SessionOrNull();
        return manager != nullptr && manager->Snapshot().IsServerActive();
      },
      [&services] {
        // The manager is looked up on the calling thread, and the worker gets the plain pointer;
        // with no session the future simply finishes.
        core::SessionManager* manager = services.SessionOrNull();
        return RunOnWorker([manager] {
          if (manager != nullptr) manager->Stop();
        });
      },
      [&services] {
        if (core::SessionManager* manager = services.SessionOrNull()) manager->Supervisor().Kill();
      },
  };
}

DesktopLifetime::DesktopLifetime(SessionControl session, QObject* parent)
    : QObject(parent), session_(std::move(session)) {}

bool DesktopLifetime::interceptClose() {
  // A second close during the stop keeps waiting and starts no second stop.
  if (stopping_) return true;
  if (!session_.isActive()) return false;
  stopping_ = true;
  Q_EMIT stoppingChanged();
  core::FileLog::Write("Close requested while a server runs: stopping it first");
  Then(this, session_.stopAsync(), [this](QFuture<void> stopped) {
    try {
      // Rethrows an exception stored in the future, which leads to the kill below.
      stopped.waitForFinished();
    } catch (const std::exception& error) {
      // Waiting for ever would leave a window that can never be closed: the server is ended instead.
      core::FileLog::Write("The graceful stop failed, so the server was killed before exiting", error);
      session_.kill();
      Q_EMIT exitRequested(kExitAfterKill);
      return;
    }
    Q_EMIT exitRequested(0);
  });
  return true;
}

}  // namespace quorvel::app
