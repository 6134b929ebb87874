#include "quorvel/relay/relay_tables.h"

namespace quorvel::relay {

RelayTables::RelayTables(const RelayOptions& options, std::atomic<std::int64_t>& devicesOnline)
    : devicesOnline_(devicesOnline),
      registrations_(options.registrationBurst, options.registrationInterval),
      globalRegistrations_(options.globalRegistrationBurst, options.globalRegistrationInterval, 1) {}

std::vector<std::string> RelayTables::OnlineIds() const {
  std::vector<std::string> online;
  for (const auto& [id, session] : devices_) online.push_back(id);
  return online;
}

std::vector<std::shared_ptr<DeviceSession>> RelayTables::Sessions() const {
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  for (const auto& [id, session] : devices_) sessions.push_back(session);
  return sessions;
}

std::shared_ptr<DeviceSession> RelayTables::Find(const std::string& idHex) const {
  const auto found = devices_.find(idHex);
  return found != devices_.end() ? found->second : nullptr;
}

std::optional<std::string> RelayTables::DeviceAt(std::uint16_t port) const {
  for (const auto& [id, session] : devices_) {
    if (session->Holds(port)) return id;
  }
  return std::nullopt;
}

std::shared_ptr<DeviceSession> RelayTables::TakeOut(const std::string& idHex) {
  const auto found = devices_.find(idHex);
  if (found == devices_.end()) return nullptr;
  std::shared_ptr<DeviceSession> session = found->second;
  devices_.erase(found);
  CountOnline();
  return session;
}

std::shared_ptr<DeviceSession> RelayTables::Put(std::shared_ptr<DeviceSession> session) {
  std::shared_ptr<DeviceSession>& entry = devices_[session->idHex];
  std::shared_ptr<DeviceSession> replaced = std::exchange(entry, std::move(session));
  CountOnline();
  return replaced;
}

bool RelayTables::IsReplaced(const DeviceSession& session) const {
  const auto current = devices_.find(session.idHex);
  return current != devices_.end() && current->second.get() != &session;
}

void RelayTables::Remove(const std::shared_ptr<DeviceSession>& session) {
  if (auto current = devices_.find(session->idHex); current != devices_.end() && current->second == session) {
    devices_.erase(current);
    CountOnline();
  }
}

void RelayTables::AddWaiting(const std::string& tokenHex, std::shared_ptr<PendingStream> pending) {
  pending_[tokenHex] = std::move(pending);
}

std::optional<AttachedConnection> RelayTables::EndWaiting(const std::string& tokenHex, PendingStream& pending) {
  pending_.erase(tokenHex);
  return std::move(pending.attached_);
}

std::shared_ptr<PendingStream> RelayTables::HandOver(const std::string& tokenHex, AttachedConnection& connection) {
  const auto found = pending_.find(tokenHex);
  if (found == pending_.end() || found->second->attached_ || found->second->done.stop_requested()) return nullptr;
  found->second->attached_ = std::move(connection);
  return found->second;
}

std::shared_ptr<std::stop_source> RelayTables::StreamCutOf(const std::string& idHex) {
  auto& entry = streamCuts_[idHex];
  auto cut = entry.lock();
  if (!cut) {
    cut = std::make_shared<std::stop_source>();
    entry = cut;
  }
  return cut;
}

void RelayTables::CutStreams(const std::string& idHex) {
  if (auto cut = streamCuts_.find(idHex); cut != streamCuts_.end()) {
    if (auto streams = cut->second.lock()) streams->request_stop();
    streamCuts_.erase(cut);
  }
}

void RelayTables::ForgetEndedCuts() {
  std::erase_if(streamCuts_, [](const auto& entry) { return entry.second.expired(); });
}

std::optional<Refusal> RelayTables::RegistrationRefusal(const std::string& key) {
  // The address's own bound first: an address over it takes nothing from what all addresses share.
  if (!registrations_.TryTake(key)) return Refusal::RegistrationRateLimited;
  if (!globalRegistrations_.TryTake(kEverything)) return Refusal::GlobalRegistrationRateLimited;
  return std::nullopt;
}

}  // namespace quorvel::relay
