#include "quorvel/relay/relay_housekeeping.h"

#include <asio/post.hpp>
#include <chrono>
#include <set>
#include <vector>

#include "quorvel/protocol/cancellation.h"

namespace quorvel::relay {
namespace {

// How often the devices online are marked as seen in the registry.
constexpr auto kTouchInterval = std::chrono::hours(1);

}  // namespace

RelayHousekeeping::RelayHousekeeping(RelayContext& relay, RegistryCalls& registry)
    : relay_(relay), registry_(registry) {}

void RelayHousekeeping::Start() {
  relay_.Spawn(relay_.control, SummariesAndSeenAsync(), "housekeeping");
  relay_.Spawn(relay_.control, BanWatchAsync(), "ban watch");
  relay_.Spawn(relay_.control, CountRegisteredAsync(), "registry count");
}

asio::awaitable<void> RelayHousekeeping::SummariesAndSeenAsync() {
  auto lastTouch = std::chrono::steady_clock::now();
  for (;;) {
    co_await protocol::DelayAsync(relay_.options.refusalSummaryInterval, relay_.Stopping());
    relay_.refusals.Summarise();
    relay_.tables.Lock()->ForgetRestedRegistrations();
    if (std::chrono::steady_clock::now() - lastTouch < kTouchInterval) continue;
    const std::vector<std::string> online = relay_.tables.Lock()->OnlineIds();
    auto touch = registry_.RunAsync([&] {
      return registry_.Use("recording which devices were seen", [&] { registry_.Registry().Touch(online); });
    });
    // One that failed is tried again at the next round, not an hour later.
    if (co_await std::move(touch)) lastTouch = std::chrono::steady_clock::now();
  }
}

asio::awaitable<void> RelayHousekeeping::BanWatchAsync() {
  bool lastFailed = false;
  for (;;) {
    co_await protocol::DelayAsync(relay_.options.banCheckInterval, relay_.Stopping());
    {
      auto tables = relay_.tables.Lock();
      tables->ForgetEndedCuts();
      // With nobody to cut off, nothing is read; a read that failed is tried again all the same, until it works.
      if (!tables->HasAnyDevice() && !lastFailed) continue;
    }
    std::set<std::string> banned;
    auto read = registry_.RunAsync([&] {
      return registry_.Use("reading which devices are banned", [&] { banned = registry_.Registry().BannedIds(); });
    });
    lastFailed = !co_await std::move(read);
    if (lastFailed) continue;
    auto tables = relay_.tables.Lock();
    for (const auto& idHex : banned) CutOff(*tables, idHex);
  }
}

void RelayHousekeeping::CutOff(RelayTables& tables, const std::string& idHex) {
  if (auto session = tables.Find(idHex)) {
    auto home = session->executor;
    asio::post(home, [&relay = relay_, session] {
      if (!session->endReason.empty()) return;
      relay.Log("banned", session->idHex,
                "device " + session->idHex + " is banned: closing its connection, its ports and its streams");
      session->End("banned");
    });
  }
  tables.CutStreams(idHex);
}

asio::awaitable<void> RelayHousekeeping::CountRegisteredAsync() {
  for (;;) {
    auto count = registry_.RunAsync([this] {
      // In a fleet, the other relays count this one's online marks only while it says it runs.
      registry_.Use("saying this relay runs", [&] { registry_.Registry().MarkAlive(); });
      registry_.Use("counting the registered devices",
                    [&] { RelayMetrics::Set(relay_.metrics.devicesRegistered, registry_.Registry().DeviceCount()); });
      registry_.WatchStorage();
    });
    co_await std::move(count);
    co_await protocol::DelayAsync(relay_.options.registryCountInterval, relay_.Stopping());
  }
}

}  // namespace quorvel::relay
