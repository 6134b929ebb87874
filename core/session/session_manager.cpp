#include "quorvel/core/session/session_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <stdexcept>

#include "quorvel/core/atomic_snapshot.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/session/strand_signal.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTunnelEndedLogText = "Tunnel ended";
constexpr std::string_view kSessionFailedLogText = "Hosting session failed";

// Returns when `stop` fires, as OperationCancelled.
asio::awaitable<void> UntilStoppedAsync(std::stop_token stop) {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await protocol::AwaitStoppable(stop, [&never](auto token) { return never.async_wait(token); });
}

}  // namespace

std::string SessionSnapshot::ToString() const {
  return "SessionSnapshot { ServerState = " + core::ToString(serverState) +
         ", TunnelState = " + core::ToString(tunnelState) +
         ", ActiveEntry = " + (activeEntry ? activeEntry->profile.id : std::string("none")) +
         ", StartedAt = " + (startedAt ? FormatTimestamp(*startedAt) : std::string("none")) +
         (serverGivenUp ? ", ServerGivenUp = true" : "") + " }";
}

// One hosting session: what it runs, how it ends, and what it holds while it runs. On the strand, but for the
// stop sources (thread-safe) and the future of its end.
struct SessionManager::Session {
  Session(const SessionStrand& strand, ProfileEntry profile, std::int32_t localPort, ProcessStartSpec firstSpec,
          std::shared_ptr<TunnelClient> client, FileLock lock)
      : entry(std::move(profile)),
        port(localPort),
        spec(std::move(firstSpec)),
        tunnel(std::move(client)),
        hostingLock(std::move(lock)),
        done(std::make_shared<StrandSignal>(strand)),
        ended(endedPromise.get_future().share()) {}

  const ProfileEntry entry;
  const std::int32_t port;
  const ProcessStartSpec spec;
  const std::shared_ptr<TunnelClient> tunnel;
  FileLock hostingLock;  // one session per data directory, whichever program runs it
  std::stop_source stop;
  // The tunnel also closes when the server has ended for good or normally.
  std::stop_source tunnelStop;
  std::stop_callback<std::function<void()>> tunnelFollowsStop{stop.get_token(), [this] { tunnelStop.request_stop(); }};
  EventSubscription tunnelStates;
  std::deque<std::chrono::steady_clock::time_point> restartTimes;
  bool stopRequested = false;
  bool givenUp = false;
  // The session before this one, whose server must have ended before this one's starts.
  std::shared_ptr<StrandSignal> previousDone;
  // The session's coroutines have ended (and those of every session before it).
  const std::shared_ptr<StrandSignal> done;
  std::promise<void> endedPromise;
  const std::shared_future<void> ended;
};

SessionManager::SessionManager(CoreContext& core, SessionTimings timings)
    : core_(core),
      timings_(timings),
      strand_(asio::make_strand(core.io().Context())),
      published_(std::make_shared<const SessionSnapshot>()),
      supervisor_(core.processLauncher(), strand_) {
  supervisorSubscription_ = supervisor_.StateChanged().Subscribe([this](const ServerState&) { RefreshSnapshot(); });
}

SessionManager::~SessionManager() {
  Stop();
  const std::shared_future<void> last =
      RunOnStrand(strand_, [this] { return newest_ ? newest_->ended : std::shared_future<void>(); });
  if (last.valid()) last.wait();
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

void SessionManager::CheckNotHosted(const AppPaths& paths) { ProfileStore(paths).CheckNotHosted(); }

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
  const bool opened = RunOnStrand(strand_, [&] {
    if (!MakeRoom()) return false;
    // After MakeRoom: a session that gave way has let go of the lock.
    FileLock hosting = core_.profileStore().LockForHosting(profileId);
    OpenSession(
        std::make_shared<Session>(strand_, *entry, port, std::move(spec), std::move(tunnel), std::move(hosting)));
    return true;
  });
  if (!opened) return false;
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

bool SessionManager::MakeRoom() {
  if (!current_) return true;
  if (!current_->givenUp) return false;
  // Its server has ended for good and its tunnel has closed: it gives way without a stop of anything.
  const std::shared_ptr<Session> givenUp = current_;
  givenUp->stopRequested = true;
  givenUp->stop.request_stop();
  CloseSession(*givenUp);
  return true;
}

void SessionManager::OpenSession(const std::shared_ptr<Session>& session) {
  if (newest_) session->previousDone = newest_->done;
  newest_ = session;
  current_ = session;
  snapshot_.activeEntry = session->entry;
  snapshot_.startedAt = Now();
  snapshot_.serverGivenUp = false;
  // Stored, not announced: the states that follow at once are.
  published_.store(std::make_shared<const SessionSnapshot>(snapshot_));
  session->tunnelStates = session->tunnel->StateChanged.Subscribe([this, raw = session.get()](const TunnelState&) {
    if (current_.get() == raw) RefreshSnapshot();
  });
  asio::co_spawn(strand_, RunSessionAsync(session), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FileLog::Write(kSessionFailedLogText, e);
    } catch (...) {
    }
  });
}

asio::awaitable<void> SessionManager::RunSessionAsync(std::shared_ptr<Session> session) {
  // Neither side raises: each ends its own way (a stop, the server's end, a give-up) and says so in the session.
  // The tunnel goes first: its connection to the relay is the longest step of a start.
  co_await (KeepTunnelAsync(*session) && RunWithRestartsAsync(*session));
  session->tunnelStates.Reset();
  // A session gives way at a second stop or a new Start while its server may still be ending: its end comes
  // after that of the session before it, so that one session's end means all earlier ones have ended too.
  if (session->previousDone) co_await session->previousDone->WaitAsync();
  session->previousDone.reset();
  CloseSession(*session);
  session->done->Set();
  session->endedPromise.set_value();
}

asio::awaitable<void> SessionManager::RunWithRestartsAsync(Session& session) {
  const std::stop_token stop = session.stop.get_token();
  try {
    // The previous session's server may still be ending.
    if (session.previousDone) co_await session.previousDone->WaitAsync(stop);
    ProcessStartSpec spec = session.spec;
    for (;;) {
      auto running = supervisor_.RunAsync(spec, stop, timings_.stopTimeout);
      co_await std::move(running);
      if (stop.stop_requested()) break;
      if (!std::holds_alternative<ServerExited>(supervisor_.State())) break;  // the server ended normally
      if (!TryRegisterRestart(session)) {
        session.givenUp = true;
        break;
      }
      co_await protocol::DelayAsync(timings_.restartDelay, stop);
      // Settings and profile are read again and the configuration file is rewritten, off the strand.
      auto build = [this, &session] { return BuildLaunchSpec(session.entry, session.port); };
      auto building = RunBlockingAsync(std::move(build));
      spec = co_await std::move(building);
    }
  } catch (const protocol::OperationCancelled&) {
    // the session was ended
  } catch (...) {
    supervisor_.ReportLaunchFailure(std::current_exception());
    session.givenUp = !stop.stop_requested();
  }
  // A normal end of the server ends the session, and so does a stop. A crash with no restart left, or a failed
  // launch, stays visible until the session is stopped or replaced, but with the tunnel closed: nobody is served
  // at the public address any more.
  session.tunnelStop.request_stop();
  if (!session.givenUp || stop.stop_requested()) co_return;
  if (current_.get() == &session) {
    snapshot_.serverGivenUp = true;
    RefreshSnapshot();
  }
  try {
    co_await UntilStoppedAsync(stop);
  } catch (const protocol::OperationCancelled&) {
  }
}

asio::awaitable<void> SessionManager::KeepTunnelAsync(Session& session) {
  try {
    co_await session.tunnel->RunAsync(session.tunnelStop.get_token());
  } catch (const protocol::OperationCancelled&) {
  } catch (const std::exception& e) {
    // The tunnel publishes an error that ends it as its offline state; here it goes to the log as well.
    FileLog::Write(kTunnelEndedLogText, e);
  }
}

bool SessionManager::TryRegisterRestart(Session& session) {
  if (!core_.settingsService().Current().autoRestart) return false;
  auto& times = session.restartTimes;
  const auto now = std::chrono::steady_clock::now();
  while (!times.empty() && now - times.front() > timings_.restartWindow) times.pop_front();
  times.push_back(now);
  return times.size() <= static_cast<std::size_t>(kMaxRestartsInWindow);
}

asio::awaitable<void> SessionManager::StopAsync() {
  auto stopping = asio::co_spawn(strand_, StopOnStrandAsync(), asio::use_awaitable);
  co_await std::move(stopping);
}

void SessionManager::Stop() { asio::co_spawn(strand_, StopOnStrandAsync(), asio::use_future).get(); }

asio::awaitable<void> SessionManager::StopOnStrandAsync() {
  const std::shared_ptr<Session> session = current_;
  if (!session) co_return;
  if (session->stopRequested) {
    // A stop that overlaps another one does not wait: the session gives way now.
    CloseSession(*session);
    co_return;
  }
  session->stopRequested = true;
  session->stop.request_stop();
  co_await session->done->WaitAsync();
}

void SessionManager::CloseSession(Session& session) {
  if (current_.get() != &session) return;
  current_.reset();
  session.hostingLock = FileLock();
  snapshot_ = SessionSnapshot{};
  RefreshSnapshot();
}

SessionSnapshot SessionManager::Snapshot() const { return *AtomicSnapshot(published_); }

void SessionManager::RefreshSnapshot() {
  snapshot_.serverState = supervisor_.State();
  snapshot_.tunnelState = current_ ? current_->tunnel->State() : TunnelState(TunnelOffline{});
  published_.store(std::make_shared<const SessionSnapshot>(snapshot_));
  snapshotChanged_.Raise(snapshot_);
}

}  // namespace quorvel::core
