#pragma once
// The relay's own timed work, on its control thread: repeated refusals summarised and rested registration limits
// forgotten, the devices online marked as seen in the registry, banned devices cut off (their control connection,
// public ports and relayed streams), and the registry told that the relay runs, its devices counted and its
// storage looked at.
#include <asio/awaitable.hpp>
#include <string>

#include "quorvel/relay/registry_calls.h"
#include "quorvel/relay/relay_context.h"
#include "quorvel/relay/relay_tables.h"

namespace quorvel::relay {

class RelayHousekeeping {
 public:
  RelayHousekeeping(RelayContext& relay, RegistryCalls& registry);

  // Starts the rounds; they end when the relay stops.
  void Start();

 private:
  asio::awaitable<void> SummariesAndSeenAsync();
  asio::awaitable<void> BanWatchAsync();
  void CutOff(RelayTables& tables, const std::string& idHex);
  asio::awaitable<void> CountRegisteredAsync();

  RelayContext& relay_;
  RegistryCalls& registry_;
};

}  // namespace quorvel::relay
