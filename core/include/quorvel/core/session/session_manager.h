#pragma once
// Starts and stops hosting sessions: one server process for one profile, restarted after a crash at most three
// times in ten minutes, plus the tunnel that makes it reachable. Publishes one SessionSnapshot.
//
// Locks: the supervisor raises its StateChanged while holding its own gate, and RefreshSnapshot then takes this
// manager's gate; the manager never calls into the supervisor while holding its gate. SnapshotChanged is raised
// outside the gate, under a publishing lock that keeps the snapshots in order: like StateChanged handlers, its
// handlers must not call the supervisor's locked operations (they hand the snapshot to their own thread).
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "quorvel/core/event.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/launch_spec_builder.h"
#include "quorvel/core/session/server_supervisor.h"
#include "quorvel/core/session/session_snapshot.h"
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
  // Ends a running session (a graceful stop) and waits for its loop.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // True when a session was started; false when one already runs (the configuration is rewritten anyway).
  // An unknown id raises std::invalid_argument; no free port raises InvalidOperationError. A start happens
  // whole or leaves nothing behind: any error (an unreadable identity, a failed save) reaches the caller with no
  // session left running.
  bool Start(std::string_view profileId);
  // Ends the running session; completes at once when none runs. StopAsync awaits the same on a worker thread.
  void Stop();
  asio::awaitable<void> StopAsync();

  SessionSnapshot Snapshot() const;
  ServerSupervisor& Supervisor() { return supervisor_; }
  Event<SessionSnapshot>& SnapshotChanged() { return snapshotChanged_; }

  // 7777 when it is free, else a port the system picks; the listener is released before returning.
  static std::int32_t PickLocalPort();

 private:
  ProcessStartSpec BuildLaunchSpec(const ProfileEntry& entry, std::int32_t port);
  void RunTunnel(std::shared_ptr<TunnelClient> tunnel, std::stop_token token);
  // The server ended for good: the session stays, its tunnel goes.
  void GiveUp(const std::shared_ptr<std::stop_source>& session);
  void RunSessionLoop(ProfileEntry entry, std::int32_t port, ProcessStartSpec spec,
                      std::shared_ptr<std::stop_source> session);
  bool TryRegisterRestart();
  bool StopRequested() const;
  void RefreshSnapshot();

  CoreContext& core_;
  SessionTimings timings_;
  std::mutex startGate_;  // one Start at a time
  std::recursive_mutex publishGate_;  // one SnapshotChanged at a time; a handler may cause another
  mutable std::mutex gate_;
  std::deque<std::chrono::steady_clock::time_point> restartTimes_;
  std::shared_ptr<std::stop_source> sessionCancel_;
  std::shared_ptr<std::stop_source> tunnelCancel_;
  std::shared_ptr<TunnelClient> tunnel_;
  EventSubscription tunnelSubscription_;
  SessionSnapshot snapshot_;
  bool stopRequested_ = false;
  Event<SessionSnapshot> snapshotChanged_;
  ServerSupervisor supervisor_;
  EventSubscription supervisorSubscription_;
  FileLock hostingLock_;  // held while a session runs
  std::jthread sessionLoop_;
};

}  // namespace quorvel::core
