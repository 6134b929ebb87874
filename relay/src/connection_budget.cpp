#include "quorvel/relay/connection_budget.h"

#include <algorithm>

namespace quorvel::relay {

std::string AddressKey(const asio::ip::address& address) {
  if (!address.is_v6()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string AddressKey(const std::string& address) {
  std::error_code notAnAddress;
  auto parsed = asio::ip::make_address(address, notAnAddress);
  return notAnAddress ? address : AddressKey(parsed);
}

Quota::Hold& Quota::Hold::operator=(Hold&& other) noexcept {
  // Without this test, assigning a Hold to itself would release its own slot.
  if (this != &other) {
    Release();
    quota_ = std::exchange(other.quota_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void Quota::Hold::Release() {
  if (quota_ == nullptr) return;
  std::lock_guard lock(quota_->mutex_);
  auto found = quota_->counts_.find(key_);
  if (--found->second == 0) quota_->counts_.erase(found);
  // Clearing the pointer makes a second Release do nothing, so a slot is given back once.
  quota_ = nullptr;
}

std::optional<Quota::Hold> Quota::TryTake(const std::string& key) {
  std::lock_guard lock(mutex_);
  int& count = counts_[key];
  if (count >= limit_) {
    // The lookup above inserts a zero for an unknown key; with a limit of zero it is taken out
    // again, so refused keys do not pile up in the map.
    if (count == 0) counts_.erase(key);
    return std::nullopt;
  }
  ++count;
  return Hold(this, key);
}

int Quota::Count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

struct Newcomers::Entry::Record {
  Record(std::string k, Quota::Hold t) : key(std::move(k)), total(std::move(t)) {}
  std::string key;
  std::optional<Quota::Hold> total;
  std::stop_source evict;
  Order::iterator position;
  // True while the record is in order_; position may be used only then.
  bool listed = false;
};

Newcomers::Entry::~Entry() {
  if (owner_ == nullptr || !record_) return;
  std::lock_guard lock(owner_->mutex_);
  if (record_->listed) owner_->Remove(*record_);
}

std::stop_token Newcomers::Entry::Evicted() const { return record_->evict.get_token(); }

std::optional<Quota::Hold> Newcomers::Entry::Graduate() {
  std::lock_guard lock(owner_->mutex_);
  // An entry evicted a moment earlier gets nothing: its slot has already been given back.
  if (!record_->listed) return std::nullopt;
  std::optional<Quota::Hold> total = std::move(record_->total);
  owner_->Remove(*record_);
  return total;
}

Newcomers::Entry Newcomers::Enter(const std::string& key, Quota::Hold total) {
  std::shared_ptr<Entry::Record> evicted;
  std::shared_ptr<Entry::Record> record;
  {
    std::lock_guard lock(mutex_);
    if (CountLocked(key) >= limitPerKey_) {
      auto oldest = std::find_if(order_.begin(), order_.end(), [&key](const auto& r) { return r->key == key; });
      // The newcomer takes the place of the oldest with its key: at a limit of 3 the count goes
      // from 3 to 2 and back to 3.
      if (oldest != order_.end()) evicted = Unlist(**oldest);
    }
    record = std::make_shared<Entry::Record>(key, std::move(total));
    record->position = order_.insert(order_.end(), record);
    record->listed = true;
    ++perKey_[key];
  }
  // Told outside the lock: what it wakes must be free to come back here.
  if (evicted) evicted->evict.request_stop();
  return Entry(this, std::move(record));
}

bool Newcomers::EvictOldest() {
  std::shared_ptr<Entry::Record> evicted;
  {
    std::lock_guard lock(mutex_);
    if (order_.empty()) return false;
    evicted = Unlist(*order_.front());
  }
  evicted->evict.request_stop();
  return true;
}

int Newcomers::Count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return CountLocked(key);
}

std::uint64_t Newcomers::Evictions() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}

int Newcomers::CountLocked(const std::string& key) const {
  auto found = perKey_.find(key);
  return found == perKey_.end() ? 0 : found->second;
}

void Newcomers::Remove(Entry::Record& record) {
  record.listed = false;
  // Takes the Quota's mutex while the Newcomers mutex is held, so code under a Quota's mutex must
  // not call into Newcomers. The slot is free at once, before the evicted connection has reacted.
  record.total.reset();
  if (--perKey_[record.key] == 0) perKey_.erase(record.key);
  order_.erase(record.position);  // last: the list may hold the only other reference to the record
}

std::shared_ptr<Newcomers::Entry::Record> Newcomers::Unlist(Entry::Record& record) {
  ++evictions_;
  // This copy keeps the record alive past its removal from the list, so the caller can request the
  // stop after unlocking.
  auto keepAlive = *record.position;
  Remove(record);
  return keepAlive;
}

}  // namespace quorvel::relay
