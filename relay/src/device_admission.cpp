#include "quorvel/relay/device_admission.h"

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::relay {

using namespace quorvel::protocol;

DeviceAdmission::DeviceAdmission(RelayContext& relay, RegistryCalls& registry, PublicPorts& ports)
    : relay_(relay), registry_(registry), ports_(ports) {}

asio::awaitable<std::optional<Admission>> DeviceAdmission::AdmitAsync(Peer& peer, const Hello& hello) {
  const std::string idHex = hello.deviceId.ToString();
  if (hello.version != wire::kProtocolVersion) {
    const std::string version = "version " + std::to_string(hello.version);
    co_await RejectAsync(relay_, peer, RejectReason::UnsupportedVersion, Refusal::UnsupportedVersion, version, idHex);
    co_return std::nullopt;
  }
  auto ask = registry_.RunAsync([&] { return AskRegistry(peer.key, hello); });
  const RegistryAnswer answer = co_await std::move(ask);
  if (!answer.registryWorks) {
    // Nothing can be decided about the device now: it is told the relay is full and tries again later.
    co_await RejectAsync(relay_, peer, RejectReason::RelayFull, Refusal::RegistryUnavailable, {}, idHex);
    co_return std::nullopt;
  }
  if (!answer.admission) {
    co_await RejectAsync(relay_, peer, RejectReason::RateLimited,
                         answer.limited.value_or(Refusal::RegistrationRateLimited), {}, idHex);
    co_return std::nullopt;
  }
  if (answer.admission->outcome == AdmitOutcome::Admitted) co_return answer.admission;
  auto refuse = RefuseAsync(peer, answer.admission->outcome, idHex);
  co_await std::move(refuse);
  co_return std::nullopt;
}

DeviceAdmission::RegistryAnswer DeviceAdmission::AskRegistry(const std::string& key, const Hello& hello) {
  RegistryAnswer answer;
  bool known = false;
  if (!registry_.Use("looking devices up", [&] { known = registry_.Registry().Knows(hello.deviceId); })) {
    return answer;
  }
  if (!known) {
    answer.limited = relay_.tables.Lock()->RegistrationRefusal(key);
    if (answer.limited) {
      answer.registryWorks = true;
      return answer;
    }
  }
  // Two kinds: a known device's hello is mostly a read, a new one's always a write, and one working says nothing
  // of the other.
  const std::string idHex = hello.deviceId.ToString();
  answer.registryWorks = registry_.Use(known ? "admitting known devices" : "registering new devices", [&] {
    answer.admission = registry_.Registry().Admit(
        hello.deviceId, hello.secret, [this, &idHex](std::uint16_t port) { return ports_.IsFree(port, idHex); });
  });
  return answer;
}

asio::awaitable<void> DeviceAdmission::RefuseAsync(Peer& peer, AdmitOutcome outcome, const std::string& idHex) {
  switch (outcome) {
    case AdmitOutcome::Admitted: break;
    case AdmitOutcome::IdentityConflict:
      co_await RejectAsync(relay_, peer, RejectReason::IdentityConflict, Refusal::IdentityConflict, idHex, idHex);
      break;
    case AdmitOutcome::Banned:
      co_await RejectAsync(relay_, peer, RejectReason::Banned, Refusal::Banned, idHex, idHex);
      break;
    case AdmitOutcome::RegistryFull:
      co_await RejectAsync(relay_, peer, RejectReason::RelayFull, Refusal::RegistryFull, {}, idHex);
      break;
    case AdmitOutcome::NoFreePort:
      co_await RejectAsync(relay_, peer, RejectReason::RelayFull, Refusal::NoFreePort, {}, idHex);
      break;
  }
}

asio::awaitable<void> RejectAsync(RelayContext& relay, Peer& peer, RejectReason reason, Refusal why,
                                  std::string_view detail, std::string_view device) {
  relay.refusals.Record(why, peer.address, detail, device);
  const ProtocolMessage refusal = Reject{reason};
  try {
    co_await RunWithTimeout(relay.Stopping(), relay.options.handshakeTimeout,
                            [&](std::stop_token token) { return peer.channel->SendAsync(refusal, token); });
  } catch (const std::exception&) {
    // the device is gone or does not read; the refusal is counted all the same
  }
  co_await peer.channel->DisposeAsync();
}

}  // namespace quorvel::relay
