#pragma once
// How much of the relay one key (a source address, a device, or everything at once) may hold. Safe to use from
// any thread: each bound locks for itself, and a Hold may go on any thread.
#include <asio/ip/address.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace quorvel::relay {

// The one key of a bound that counts everything at once.
inline const std::string kEverything = "*";

// The key under which bounds count a source address: the address itself, or for IPv6 its /64 network, which
// one subscriber usually holds whole.
std::string AddressKey(const asio::ip::address& address);
// The same for an address in text; text that is not an address is its own key.
std::string AddressKey(const std::string& address);

// Counts per key against one bound. A Hold gives its count back when it goes.
class Quota {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : quota_(std::exchange(other.quota_, nullptr)), key_(std::move(other.key_)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

   private:
    friend class Quota;
    Hold(Quota* quota, std::string key) : quota_(quota), key_(std::move(key)) {}
    void Release();
    Quota* quota_;
    std::string key_;
  };

  explicit Quota(int limit) : limit_(limit) {}
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // One more for `key`, or nothing when the key is at the bound.
  std::optional<Hold> TryTake(const std::string& key);
  int Count(const std::string& key) const;
  int Limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  int limit_;
};

// Connections that have not yet sent a valid first frame, oldest first. Such a connection costs its peer almost
// nothing, so rather than turn a newcomer away when there is no room, the oldest one gives way: a device behind
// the same address as a flood of junk still gets its connections through.
class Newcomers {
 public:
  class Entry {
   public:
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // Fires when this connection has been told to give way.
    std::stop_token Evicted() const;
    // The connection sent a valid first frame: it leaves the newcomers and takes its place in the total with it;
    // nothing when it was evicted already.
    std::optional<Quota::Hold> Graduate();

   private:
    friend class Newcomers;
    struct Record;
    Entry(Newcomers* owner, std::shared_ptr<Record> record) : owner_(owner), record_(std::move(record)) {}
    Newcomers* owner_ = nullptr;
    std::shared_ptr<Record> record_;
  };

  explicit Newcomers(int limitPerKey) : limitPerKey_(limitPerKey) {}
  Newcomers(const Newcomers&) = delete;
  Newcomers& operator=(const Newcomers&) = delete;

  // A new connection of `key` holding its place in the total (`total`); when the key is at its bound, its
  // oldest newcomer is evicted first.
  Entry Enter(const std::string& key, Quota::Hold total);
  // Evicts the oldest newcomer of any key, giving back its place in the total; false when there is none.
  bool EvictOldest();
  int Count(const std::string& key) const;
  // Connections evicted so far.
  std::uint64_t Evictions() const;

 private:
  using Order = std::list<std::shared_ptr<Entry::Record>>;
  // These three expect the lock to be held.
  void Remove(Entry::Record& record);
  // Unlists the record; the caller tells its connection to give way once the lock is released.
  std::shared_ptr<Entry::Record> Unlist(Entry::Record& record);
  int CountLocked(const std::string& key) const;

  mutable std::mutex mutex_;
  Order order_;
  std::map<std::string, int> perKey_;
  int limitPerKey_;
  std::uint64_t evictions_ = 0;
};

}  // namespace quorvel::relay
