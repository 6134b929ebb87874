// What tests of a registry on its own share: a clock they move by hand, and admissions that take any port.
#pragma once

#include <chrono>
#include <cstdint>

#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/device_registry.h"

namespace quorvel::relay::testing {

// A registry's clock that stands still until a test moves `now`.
struct Clock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  DeviceRegistry::Clock Function() {
    return [this] { return now; };
  }
};

inline const DeviceRegistry::PortIsFree kAnyPortIsFree = [](std::uint16_t) { return true; };

// The hello of `device`, with every port free to bind.
inline Admission AdmitNew(DeviceRegistry& registry, const protocol::DeviceIdentity& device) {
  return registry.Admit(device.Id(), device.Secret(), kAnyPortIsFree);
}

}  // namespace quorvel::relay::testing
