#include "quorvel/relay/online_marks.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/protocol/cancellation.h"

namespace quorvel::relay {

OnlineMarks::OnlineMarks(DeviceRegistry& registry, RegistryLane& calls, RegistryLane& cover, Use use,
                         asio::any_io_executor timers, std::chrono::milliseconds retryInterval, std::stop_token stop)
    : registry_(registry),
      calls_(calls),
      coverLane_(cover),
      use_(std::move(use)),
      timers_(std::move(timers)),
      retryInterval_(retryInterval),
      stop_(std::move(stop)),
      coverable_(registry.CoversUnwrittenMarks()) {}

OnlineMarks::Ticket OnlineMarks::Set(const std::string& idHex, bool online, bool confirm) {
  std::lock_guard lock(gate_);
  const std::uint64_t serial = nextSerial_++;
  auto [entry, fresh] = owed_.try_emplace(idHex);
  if (fresh) order_.push_back(idHex);
  entry->second.online = online;
  entry->second.confirm = entry->second.confirm || confirm;
  entry->second.serial = serial;
  // The registry has just failed and is not tried again before its time: this mark would fail the same way.
  if (writeFailed_) entry->second.tried = serial;
  if (coverable_ && !coverWanted_) RequestCover(true);
  StartWriting();
  return Ticket{idHex, serial};
}

asio::awaitable<void> OnlineMarks::TriedAsync(Ticket ticket) { return WaitAsync(std::move(ticket), false); }

asio::awaitable<void> OnlineMarks::CountedOnlineAsync(Ticket ticket) { return WaitAsync(std::move(ticket), true); }

asio::awaitable<void> OnlineMarks::WaitAsync(Ticket ticket, bool coverSuffices) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->ticket = std::move(ticket);
  waiter->coverSuffices = coverSuffices;
  {
    std::lock_guard lock(gate_);
    if (Settled(*waiter)) co_return;
    waiters_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(gate_);
      if (waiter->done) co_return;
    }
    // Woken by WakeSettled, on this executor: a wake that comes before the wait begins finds `done` set.
    std::error_code woken;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

bool OnlineMarks::Settled(const Waiter& waiter) const {
  if (waiter.coverSuffices && covered_) return true;
  const auto found = owed_.find(waiter.ticket.idHex);
  return found == owed_.end() || found->second.tried >= waiter.ticket.serial;
}

void OnlineMarks::WakeSettled() {
  std::erase_if(waiters_, [this](const std::shared_ptr<Waiter>& waiter) {
    if (!Settled(*waiter)) return false;
    waiter->done = true;
    asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
    return true;
  });
}

void OnlineMarks::StartWriting() {
  if (writing_ || writeFailed_ || order_.empty()) return;
  writing_ = true;
  calls_.Post([this] { WriteOwed(); });
}

void OnlineMarks::WriteOwed() {
  for (;;) {
    std::string idHex;
    Owing owing;
    {
      std::lock_guard lock(gate_);
      if (order_.empty()) {
        writing_ = false;
        if (coverWanted_) RequestCover(false);
        return;
      }
      idHex = order_.front();
      owing = owed_.at(idHex);
    }
    const bool written = use_("recording which devices are online", [&] {
      registry_.SetOnline(idHex, owing.online);
      if (owing.confirm) registry_.ConfirmReservation(idHex);
      if (!owing.online) registry_.Touch({idHex});  // seen as it leaves
    });
    std::lock_guard lock(gate_);
    if (!written) {
      // Every mark owed now would fail the same way: none is waited for any longer, and all are tried again later.
      for (auto& [id, owes] : owed_) owes.tried = owes.serial;
      writing_ = false;
      writeFailed_ = true;
      WakeSettled();
      RetryLater();
      return;
    }
    Owing& now = owed_.at(idHex);
    now.tried = std::max(now.tried, owing.serial);
    if (now.serial == owing.serial) {
      owed_.erase(idHex);
      order_.pop_front();
    }  // else set again meanwhile: its newer state is written next
    WakeSettled();
  }
}

void OnlineMarks::RequestCover(bool cover) {
  coverWanted_ = cover;
  if (!cover) covered_ = false;  // at once: the registry may stop counting the devices from now on
  const std::uint64_t generation = ++coverGeneration_;
  coverLane_.Post([this, cover, generation] { Cover(cover, generation); });
}

void OnlineMarks::Cover(bool cover, std::uint64_t generation) {
  bool done = false;
  try {
    registry_.CoverUnwrittenMarks(cover);
    done = true;
  } catch (const std::exception&) {
    // Nothing is covered: each device waits for its mark instead, and the cover is asked for again later. A
    // registry that cannot be used says so through the calls that need it.
  }
  std::lock_guard lock(gate_);
  // Only the latest request tells: an earlier one that ends now may have been undone since.
  if (generation != coverGeneration_) return;
  if (cover && done) {
    covered_ = true;
    WakeSettled();
  }
  if (cover && !done) RetryLater();
}

void OnlineMarks::RetryLater() {
  if (retrying_ || stop_.stop_requested()) return;
  retrying_ = true;
  auto retry = [this]() -> asio::awaitable<void> {
    co_await protocol::DelayAsync(retryInterval_, stop_);
    std::lock_guard lock(gate_);
    retrying_ = false;
    writeFailed_ = false;
    if (coverWanted_ && !covered_) RequestCover(true);
    StartWriting();
  };
  asio::co_spawn(timers_, std::move(retry), [](std::exception_ptr) {
    // ended by the relay stopping: what is still owed stays as the registry has it
  });
}

}  // namespace quorvel::relay
