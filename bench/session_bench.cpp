// session_bench: from SessionManager::Start until the server runs and the tunnel is online, against starting
// the demo server directly until its ready event, in the same run. A relay runs in this process on loopback.
// The last line is the ratio of the two medians.
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "median.h"
#include "quorvel/core/services/runtime_preparation.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "tunnel_paths.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One round takes one session start and one direct start, so each median rests on 15 samples.
constexpr int kRounds = 15;

using quorvel::bench::Median;

// Waits for a condition that event handlers on other threads make true.
class Signal {
 public:
  // The flag is never cleared, so a Set that comes before Wait is not lost and repeated calls
  // change nothing. That also makes a Signal good for one event only, which is why each
  // measurement creates its own.
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // Returns true as soon as the flag is set, at once if it already was, and false when the limit
  // runs out first. The predicate keeps a spurious wakeup from counting as the event.
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct SessionTimes {
  // Milliseconds since just before Start. The last field is the later of the two middle ones: with
  // the server running at 400 and the tunnel online at 650, it is 650.
  double startReturned, serverRunning, tunnelOnline, both;
};

// Start -> server running and tunnel online, in milliseconds, with the moments each part was reached.
SessionTimes SessionStart(core::SessionManager& manager, const std::string& profileId) {
  Signal ready;
  std::mutex mutex;
  std::optional<Clock::time_point> running, online;
  // Declared after the state its handler captures by reference, so it is destroyed before that
  // state when the function returns or throws.
  auto subscription = manager.SnapshotChanged().Subscribe([&](const core::SessionSnapshot& s) {
    std::lock_guard lock(mutex);
    // Only the first snapshot that shows each condition is timed, and the two may arrive in either
    // order. Later snapshots leave the recorded moments alone.
    if (!running && std::holds_alternative<core::ServerRunning>(s.serverState)) running = Clock::now();
    if (!online && s.PublicAddress()) online = Clock::now();
    if (running && online) ready.Set();
  });
  auto start = Clock::now();
  manager.Start(profileId);
  auto returned = Clock::now();
  if (!ready.Wait(std::chrono::seconds(30))) throw std::runtime_error("the session did not come up");
  auto ms = [start](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  // Read without the mutex: both values were set before Set was called, the handler never writes
  // them again, and Wait makes them visible here.
  SessionTimes times{ms(returned), ms(*running), ms(*online), ms(std::max(*running, *online))};
  manager.Stop();
  return times;
}

// The same server started directly, until its ready event line.
double DirectStart(const core::ProcessStartSpec& spec) {
  core::SystemProcessLauncher launcher;
  asio::io_context io;
  // Keeps run() from returning while the context has no work yet, so the thread is already serving
  // it when the clock starts.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  Signal ready;
  auto start = Clock::now();
  auto process = launcher.Start(spec, io.get_executor());
  // The kind is searched for with its quotes, so a longer word that merely contains it does not
  // match.
  std::string quotedKind(1, '"');
  quotedKind.append(core::contract::kReadyKind).push_back('"');
  auto lines = process->SubscribeOutputLine([&ready, &quotedKind](const std::string& line) {
    if (line.find(quotedKind) != std::string::npos) ready.Set();
  });
  if (!ready.Wait(std::chrono::seconds(30))) throw std::runtime_error("the server did not get ready");
  // Taken before the shutdown command, so the server's stopping time is not counted.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  process->WriteLine(core::contract::kShutdownCommand);
  process->Completion().wait();
  // The subscription and the process go while the context still runs; the thread is joined last,
  // before the locals it uses are destroyed.
  lines.Reset();
  process.reset();
  work.reset();
  io.stop();
  runner.join();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: session_bench\n  SessionManager::Start to a running server and an online tunnel, against\n"
        "  starting the demo server directly to its ready event.\n");
    return 0;
  }
  // Resolved from the executable itself, so the bundle is found whatever the working directory is.
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path root = bench::TempDir("session-bench");
  core::AppPaths paths(root / "data");
  core::RuntimePreparation preparation(paths.Root(), paths.Root() / "cache",
                                       core::RuntimeBundleAsset::FromFile(bin / ".." / "bundle" / "runtime-bundle.zip"),
                                       "bench", 1);
  core::RuntimeLayout layout = core::RuntimeLayout::Load(preparation.PrepareRuntime({}));
  core::ProfileStore profiles(paths);
  core::SettingsService settings(paths);
  core::Profile profile = core::Profile::New();
  profile.name = "Bench";
  std::string id = profiles.Add(profile).profile.id;

  bench::LocalRelay relay;
  core::SystemProcessLauncher launcher;
  core::CoreContext context(paths, layout, launcher, std::nullopt, "0.1.0", profiles, settings);
  context.setRelayEndpoint(relay.Endpoint());
  core::SessionManager manager(context);

  core::LaunchRequest request{*profiles.Find(id), settings.Current(), core::SessionManager::PickLocalPort()};
  // Built once, so every direct round uses the same spec; DirectStart waits for its process to end
  // before the next one starts.
  core::ProcessStartSpec spec = core::LaunchSpecBuilder::Build(layout, paths, request, std::nullopt);

  std::vector<double> session, direct, returned, running, online;
  for (int round = 0; round < kRounds; ++round) {  // alternate, so both see the same machine state
    SessionTimes times = SessionStart(manager, id);
    session.push_back(times.both);
    returned.push_back(times.startReturned);
    running.push_back(times.serverRunning);
    online.push_back(times.tunnelOnline);
    direct.push_back(DirectStart(spec));
  }
  std::printf("Start returned after %.1f ms; server running after %.1f ms; tunnel online after %.1f ms (medians)\n",
              Median(returned), Median(running), Median(online));
  std::printf("Start to server running and tunnel online: median %.1f ms over %d rounds\n", Median(session), kRounds);
  std::printf("demo server started directly to its ready event: median %.1f ms\n", Median(direct));
  // Above 1 means the session takes longer: medians of 900 ms and 600 ms print 1.500.
  std::printf("session_start_overhead: %.3f\n", Median(session) / Median(direct));
  std::error_code ignored;
  // The error code overload reports a failed removal without throwing, so leftover files do not
  // change the exit status.
  fs::remove_all(root, ignored);
  return 0;
}
