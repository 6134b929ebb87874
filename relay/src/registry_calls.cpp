#include "quorvel/relay/registry_calls.h"

namespace quorvel::relay {

RegistryCalls::RegistryCalls(DeviceRegistry& registry, RelayContext& relay)
    : registry_(registry),
      relay_(relay),
      marks_(
          registry, lane_, coverLane_,
          [this](std::string_view what, const std::function<void()>& call) { return Use(what, call); }, relay.control,
          relay.options.registryRetryInterval, relay.Stopping()),
      lane_(registry.ConcurrentCalls()) {}

void RegistryCalls::LogLost(std::string_view what, const std::exception& failure) {
  relay_.Log("registry-lost", {},
             "the registry cannot be used (" + std::string(what) + "): " + failure.what() +
                 "; new devices are refused as if the relay were full until it is back, while the devices online "
                 "and their streams go on");
}

void RegistryCalls::WatchStorage() {
  std::string problem = registry_.StorageProblem();
  if (problem == storageProblem_) return;
  if (!problem.empty()) {
    relay_.Log("registry-storage", {}, problem);
  } else {
    relay_.Log("registry-storage", {}, "the registry is in its place again");
  }
  storageProblem_ = std::move(problem);
}

}  // namespace quorvel::relay
