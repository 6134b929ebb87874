#include "quorvel/core/session/session_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <stdexcept>

#include "quorvel/core/errors.h"
#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {

using asio::ip::tcp;

namespace {
constexpr std::string_view kTunnelEndedLogText = "Tunnel ended";
}  // namespace

std::string SessionSnapshot::ToString() const {
  return "SessionSnapshot { ServerState = " + core::ToString(serverState) +
         ", TunnelState = " + core::ToString(tunnelState) +
         ", ActiveEntry = " + (activeEntry ? activeEntry->profile.id : std::string("none")) +
         ", StartedAt = " + (startedAt ? FormatTimestamp(*startedAt) : std::string("none")) +
         (serverGivenUp ? ", ServerGivenUp = true" : "") + " }";
}

SessionManager::SessionManager(CoreContext& core, SessionTimings timings)
    : core_(core), timings_(timings), supervisor_(core.processLauncher(), asio::make_strand(core.io().Context())) {
  supervisorSubscription_ = supervisor_.StateChanged().Subscribe([this](const ServerState&) { RefreshSnapshot(); });
}

SessionManager::~SessionManager() {
  Stop();
  if (sessionLoop_.joinable()) sessionLoop_.join();
  supervisorSubscription_.Reset();
}

std::int32_t SessionManager::PickLocalPort() {
  asio::io_context io;
  for (std::uint16_t candidate : {static_cast<std::uint16_t>(kPreferredLocalPort), std::uint16_t{0}}) {
    std::error_code ec;
    tcp::acceptor listener(io);
    listener.open(tcp::v4(), ec);
    if (!ec) listener.bind({asio::ip::address_v4::loopback(), candidate}, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;  // taken or not permitted: try the next candidate
    auto port = listener.local_endpoint().port();
    listener.close();
    return port;
  }
  throw InvalidOperationError(std::string(kNoFreePortMessage));
}

ProcessStartSpec SessionManager::BuildLaunchSpec(const ProfileEntry& entry, std::int32_t port) {
  // The profile may have been edited since the session started.
  ProfileEntry fresh = core_.profileStore().Find(entry.profile.id).value_or(entry);
  LaunchRequest request{fresh, core_.settingsService().Current(), port};
  return LaunchSpecBuilder::Build(core_.runtime(), core_.paths(), request, core_.launcherPath());
}

namespace {

// The lock of `paths`, or the error that names who holds it.
FileLock TakeHostingLock(const AppPaths& paths) {
  const auto path = paths.Root() / SessionManager::kHostingLockName;
  if (auto lock = FileLock::TryAcquire(path)) return std::move(*lock);
  const auto holder = FileLock::HolderOf(path);
  throw InvalidOperationError("the data directory " + paths.Root().string() + " is already hosted by " +
                              (holder ? "process " + std::to_string(*holder) : std::string("another program")));
}

}  // namespace

void SessionManager::CheckNotHosted(const AppPaths& paths) { TakeHostingLock(paths); }

bool SessionManager::Start(std::string_view profileId) {
  // Starts from several threads take turns: the second finds the first's session and returns false.
  std::lock_guard starting(startGate_);
  std::optional<ProfileEntry> entry = core_.profileStore().Find(profileId);
  if (!entry) throw std::invalid_argument(std::string(kUnknownProfileMessage));
  std::int32_t port = PickLocalPort();
  ProcessStartSpec spec = BuildLaunchSpec(*entry, port);
  // Reads the identity, which can fail: before anything is recorded, so a failed start leaves nothing behind.
  auto tunnel = std::make_shared<TunnelClient>(core_.relayEndpoint(), core_.identityStore().GetOrCreate(),
                                               core_.clientVersion(), port, timings_.tunnel);

  // One session per data directory, whichever program runs it: two would share the server's data file and the
  // device's identity at the relay.
  FileLock hosting;
  {
    std::lock_guard lock(gate_);
    if (sessionCancel_) return false;
  }
  hosting = TakeHostingLock(core_.paths());

  auto session = std::make_shared<std::stop_source>();
  auto tunnelCancel = std::make_shared<std::stop_source>();
  EventSubscription subscription = tunnel->StateChanged.Subscribe([this](const TunnelState&) { RefreshSnapshot(); });
  EventSubscription previousSubscription;
  {
    std::lock_guard lock(gate_);
    if (sessionCancel_) return false;
    stopRequested_ = false;
    restartTimes_.clear();
    sessionCancel_ = session;
    tunnelCancel_ = tunnelCancel;
    tunnel_ = tunnel;
    hostingLock_ = std::move(hosting);
    previousSubscription = std::exchange(tunnelSubscription_, std::move(subscription));
    snapshot_.activeEntry = *entry;
    snapshot_.startedAt = Now();
    snapshot_.serverGivenUp = false;
  }
  previousSubscription.Reset();  // outside gate: it waits for a handler that may be taking gate
  RunTunnel(tunnel, tunnelCancel->get_token());
  // The previous session's loop ends when its server has ended, which can be after its stop completed (a stop
  // that overlapped another one returns early). Joined before the new loop starts, so the new server is not
  // started while the old one still runs.
  if (sessionLoop_.joinable()) sessionLoop_.join();
  sessionLoop_ = std::jthread([this, entry = *entry, port, spec = std::move(spec), session](std::stop_token) mutable {
    RunSessionLoop(std::move(entry), port, std::move(spec), session);
  });
  // The bookkeeping comes after the server and the tunnel are under way: each save waits for the disk, and the
  // user waits for the server, not for these. A start happens whole or not at all, so a failed save ends the
  // session again before its error reaches the caller.
  try {
    const std::string id(profileId);
    core_.settingsService().Update([&id](const AppSettings& current) {
      AppSettings next = current;
      next.lastProfileId = id;
      return next;
    });
    core_.profileStore().Touch(profileId);
  } catch (...) {
    Stop();
    throw;
  }
  return true;
}

void SessionManager::RunTunnel(std::shared_ptr<TunnelClient> tunnel, std::stop_token token) {
  // The completion handler keeps the client alive until its run loop has ended. The loop publishes an error
  // that ends it as its offline state; here it goes to the log as well.
  asio::co_spawn(asio::make_strand(core_.io().Context()), tunnel->RunAsync(token),
                 [tunnel](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const protocol::OperationCancelled&) {
                   } catch (const std::exception& e) {
                     FileLog::Write(kTunnelEndedLogText, e);
                   }
                 });
}

void SessionManager::GiveUp(const std::shared_ptr<std::stop_source>& session) {
  std::shared_ptr<std::stop_source> tunnelCancel;
  {
    std::lock_guard lock(gate_);
    if (sessionCancel_ != session) return;  // stopped meanwhile
    snapshot_.serverGivenUp = true;
    tunnelCancel = tunnelCancel_;
  }
  // Nobody is served at the public address any more: the tunnel goes, the session stays until it is stopped.
  if (tunnelCancel) tunnelCancel->request_stop();
  RefreshSnapshot();
}

bool SessionManager::StopRequested() const {
  std::lock_guard lock(gate_);
  return stopRequested_;
}

bool SessionManager::TryRegisterRestart() {
  if (!core_.settingsService().Current().autoRestart) return false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(gate_);
  while (!restartTimes_.empty() && now - restartTimes_.front() > timings_.restartWindow) restartTimes_.pop_front();
  restartTimes_.push_back(now);
  return restartTimes_.size() <= static_cast<std::size_t>(kMaxRestartsInWindow);
}

void SessionManager::RunSessionLoop(ProfileEntry entry, std::int32_t port, ProcessStartSpec spec,
                                    std::shared_ptr<std::stop_source> session) {
  const std::stop_token token = session->get_token();
  try {
    while (!token.stop_requested()) {
      // A stop that cancelled the token before the launch prevents it; one that comes after it finds the server.
      if (StopRequested()) throw protocol::OperationCancelled();
      supervisor_.Launch(spec, token).get();
      // The token counts too: once a stop of this session has cancelled it, a new Start may already have
      // cleared stopRequested_, and this end must still not read as a normal one.
      if (StopRequested() || token.stop_requested()) break;
      if (!std::holds_alternative<ServerExited>(supervisor_.State())) break;  // the server ended normally
      if (!TryRegisterRestart()) break;
      std::mutex waitLock;
      std::condition_variable_any wake;
      std::unique_lock hold(waitLock);
      if (wake.wait_for(hold, token, timings_.restartDelay, [] { return false; }); token.stop_requested()) {
        throw protocol::OperationCancelled();
      }
      spec = BuildLaunchSpec(entry, port);
    }
  } catch (const protocol::OperationCancelled&) {
    // the session was ended
  } catch (...) {
    RunOnStrand(supervisor_.Strand(), [this, error = std::current_exception()] { supervisor_.ReportLaunchFailure(error); });
  }
  if (StopRequested() || token.stop_requested()) return;
  // A normal end of the server ends the session; a crash with no restart left, or a failed launch, stays visible
  // until the user stops, but with the tunnel closed.
  if (std::holds_alternative<ServerExited>(supervisor_.State())) {
    GiveUp(session);
  } else {
    Stop();
  }
}

asio::awaitable<void> SessionManager::StopAsync() {
  auto stop = [this] { Stop(); };
  auto stopped = RunBlockingAsync(std::move(stop));
  co_await std::move(stopped);
}

void SessionManager::Stop() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(gate_);
    cancel = sessionCancel_;
    if (cancel) stopRequested_ = true;
  }
  if (!cancel) return;
  supervisor_.BeginStop(timings_.stopTimeout).get();
  cancel->request_stop();
  EventSubscription subscription;
  {
    std::lock_guard lock(gate_);
    // An overlapping stop may have ended this session already and a Start begun the next one: leave that alone.
    if (sessionCancel_ == cancel) {
      if (tunnelCancel_) tunnelCancel_->request_stop();
      sessionCancel_.reset();
      tunnelCancel_.reset();
      tunnel_.reset();
      hostingLock_ = FileLock();
      subscription = std::move(tunnelSubscription_);
      snapshot_ = SessionSnapshot{};
    }
  }
  // Outside gate: unsubscribing waits for a tunnel handler under way, and that handler takes gate.
  subscription.Reset();
  RefreshSnapshot();
}

SessionSnapshot SessionManager::Snapshot() const {
  std::lock_guard lock(gate_);
  return snapshot_;
}

void SessionManager::RefreshSnapshot() {
  {
    std::lock_guard lock(gate_);
    snapshot_.serverState = supervisor_.State();
    snapshot_.tunnelState = tunnel_ ? tunnel_->State() : TunnelState(TunnelOffline{});
  }
  // Refreshes on several threads (supervisor, tunnel, stop) take turns to publish, and each publishes the
  // snapshot as it is then: subscribers see the snapshots in the order they were stored, and the last one they
  // see is the current one, never an older one that lost a race.
  std::lock_guard publishing(publishGate_);
  snapshotChanged_.Raise(Snapshot());
}

}  // namespace quorvel::core
