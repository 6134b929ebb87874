#include "quorvel/relay/connection_budget.h"

#include <algorithm>

namespace quorvel::relay {

Quota::Hold& Quota::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    quota_ = std::exchange(other.quota_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void Quota::Hold::Release() {
  if (quota_ == nullptr) return;
  auto found = quota_->counts_.find(key_);
  if (--found->second == 0) quota_->counts_.erase(found);
  quota_ = nullptr;
}

std::optional<Quota::Hold> Quota::TryTake(const std::string& key) {
  int& count = counts_[key];
  if (count >= limit_) {
    if (count == 0) counts_.erase(key);
    return std::nullopt;
  }
  ++count;
  return Hold(this, key);
}

int Quota::Count(const std::string& key) const {
  auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

struct Newcomers::Entry::Record {
  Record(std::string k, Quota::Hold t) : key(std::move(k)), total(std::move(t)) {}
  std::string key;
  std::optional<Quota::Hold> total;
  std::stop_source evict;
  Order::iterator position;
  bool listed = false;
};

Newcomers::Entry::~Entry() {
  if (owner_ && record_ && record_->listed) owner_->Remove(*record_);
}

std::stop_token Newcomers::Entry::Evicted() const { return record_->evict.get_token(); }

std::optional<Quota::Hold> Newcomers::Entry::Graduate() {
  if (!record_->listed) return std::nullopt;
  std::optional<Quota::Hold> total = std::move(record_->total);
  owner_->Remove(*record_);
  return total;
}

Newcomers::Entry Newcomers::Enter(const std::string& key, Quota::Hold total) {
  if (Count(key) >= limitPerKey_) {
    auto oldest = std::find_if(order_.begin(), order_.end(), [&key](const auto& r) { return r->key == key; });
    if (oldest != order_.end()) Evict(**oldest);
  }
  auto record = std::make_shared<Entry::Record>(key, std::move(total));
  record->position = order_.insert(order_.end(), record);
  record->listed = true;
  ++perKey_[key];
  return Entry(this, std::move(record));
}

bool Newcomers::EvictOldest() {
  if (order_.empty()) return false;
  Evict(*order_.front());
  return true;
}

int Newcomers::Count(const std::string& key) const {
  auto found = perKey_.find(key);
  return found == perKey_.end() ? 0 : found->second;
}

void Newcomers::Remove(Entry::Record& record) {
  record.listed = false;
  record.total.reset();
  if (--perKey_[record.key] == 0) perKey_.erase(record.key);
  order_.erase(record.position);  // last: the list may hold the only other reference to the record
}

void Newcomers::Evict(Entry::Record& record) {
  ++evictions_;
  auto keepAlive = *record.position;
  Remove(record);
  keepAlive->evict.request_stop();
}

}  // namespace quorvel::relay
