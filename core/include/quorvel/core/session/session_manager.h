#pragma once
// Starts and stops hosting sessions: one server process for one profile, restarted after a crash at most three
// times in ten minutes, plus the tunnel that makes it reachable. Publishes one SessionSnapshot.
//
// A session is one tree of coroutines on the manager's strand, (RunWithRestartsAsync && the tunnel's RunAsync),
// ended through one std::stop_source. The supervisor, the tunnel and the snapshots live on that strand too:
// SnapshotChanged is raised there, in order, and its handlers hand the snapshot to their own thread. Start and
// Stop wait for the strand, so they are never called from its handlers; Snapshot may be read anywhere.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quorvel/core/event.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/launch_spec_builder.h"
#include "quorvel/core/session/server_supervisor.h"
#include "quorvel/core/session/session_snapshot.h"
#include "quorvel/core/session/session_strand.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/core/storage/hosting_lock.h"
#include "quorvel/core/tunnel/tunnel_client.h"

namespace quorvel::core {

// The waits of a session. The defaults are the product's; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds restartDelay{3000};
  std::chrono::minutes restartWindow{10};
  std::chrono::milliseconds stopTimeout = ServerSupervisor::kGracefulStopTimeout;
  TunnelTimings tunnel{};
};

class SessionManager {
 public:
  static constexpr std::int32_t kPreferredLocalPort = 7777;
  static constexpr int kMaxRestartsInWindow = 3;
  static constexpr std::string_view kUnknownProfileMessage = "No profile has the id given in profileId";
  static constexpr std::string_view kNoFreePortMessage = "No local TCP port is free for the server";
  // The lock that one session per data directory holds, whichever program runs it.
  static constexpr std::string_view kHostingLockName = core::kHostingLockName;

  // Raises InvalidOperationError ("... is already hosted by process N") while another session holds `paths`.
  static void CheckNotHosted(const AppPaths& paths);

  explicit SessionManager(CoreContext& core, SessionTimings timings = {});
  // Ends a running session (a graceful stop) and waits until every session's coroutines have ended.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // True when a session was started; false when one already runs (the configuration is rewritten anyway). A
  // session whose server has ended for good (given up) gives way to the new one. An unknown id raises
  // std::invalid_argument; no free port raises InvalidOperationError. A start happens whole or leaves nothing
  // behind: any error (an unreadable identity, a failed save) reaches the caller with no session left running.
  bool Start(std::string_view profileId);
  // Ends the running session: once its server has ended and its tunnel has closed. A stop while another one
  // is under way does not wait: the session gives way at once, and its server goes on ending (a new session's
  // server starts after that). Returns at once when no session runs.
  void Stop();
  // The same, awaited from any executor.
  asio::awaitable<void> StopAsync();

  SessionSnapshot Snapshot() const;
  ServerSupervisor& Supervisor() { return supervisor_; }
  Event<SessionSnapshot>& SnapshotChanged() { return snapshotChanged_; }

  // 7777 when it is free, else a port the system picks; the listener is released before returning.
  static std::int32_t PickLocalPort();

 private:
  struct Session;

  ProcessStartSpec BuildLaunchSpec(const ProfileEntry& entry, std::int32_t port);
  // Ends a given-up session so that a new one can start; false while a session runs.
  bool MakeRoom();
  void OpenSession(const std::shared_ptr<Session>& session);
  asio::awaitable<void> RunSessionAsync(std::shared_ptr<Session> session);
  asio::awaitable<void> RunWithRestartsAsync(Session& session);
  asio::awaitable<void> KeepTunnelAsync(Session& session);
  asio::awaitable<void> StopOnStrandAsync();
  bool TryRegisterRestart(Session& session);
  void CloseSession(Session& session);
  void RefreshSnapshot();

  CoreContext& core_;
  SessionTimings timings_;
  const SessionStrand strand_;
  std::mutex startGate_;  // one Start at a time

  // On the strand.
  std::shared_ptr<Session> current_;
  std::shared_ptr<Session> newest_;  // the last one started: its end follows the end of every earlier one
  SessionSnapshot snapshot_;

  mutable std::atomic<std::shared_ptr<const SessionSnapshot>> published_;
  Event<SessionSnapshot> snapshotChanged_;
  ServerSupervisor supervisor_;
  EventSubscription supervisorSubscription_;
};

}  // namespace quorvel::core
