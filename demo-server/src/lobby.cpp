/*
 * Carries a connection from accept to disconnect on coroutines that share the acceptor's executor.
 * Listen hands a socket to Admit, which starts a writer for it and, if a place is free, Serve;
 * Serve then runs Join, Chat and Leave in that order. Two containers hold the shared state:
 * connections_ decides whether a place is free, and members_ decides who receives broadcasts and
 * which names are taken. A client enters connections_ first and leaves it last, so it holds its
 * place before it has a name.
 */
#include "lobby.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::demo {
namespace {

// The write loop's coroutine owns the client through this parameter, so the client outlives its loop.
asio::awaitable<void> RunWriter(std::shared_ptr<ChatClient> client) { co_await client->WriteLoop(); }

// A coroutine of one connection must never take the listener down: its failure is printed and dropped.
auto ReportFailure(ConsoleOutput& console) {
  // The handler keeps a reference, so the console must outlive the connection coroutines.
  return [&console](std::exception_ptr failure) {
    // co_spawn also calls the handler after a normal finish, then with a null pointer.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      console.Line(fmt::format("connection failed: {}", error.what()));
    }
  };
}

}  // namespace

// The explicit ASCII ranges keep the result independent of the locale. 24 characters pass and 25
// fail; "no spaces" fails at its blank.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const char ch : name) {
    const bool allowed =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!allowed) return false;
  }
  return true;
}

Lobby::Lobby(asio::ip::tcp::acceptor acceptor, std::string title, int capacity, ServerConfig config, ChatStore& store,
             ConsoleOutput& console)
    : acceptor_(std::move(acceptor)),
      title_(std::move(title)),
      capacity_(capacity),
      config_(std::move(config)),
      store_(store),
      console_(console) {}

asio::awaitable<void> Lobby::Listen() {
  while (acceptor_.is_open()) {
    std::error_code error;
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    // Stop closes the acceptor, which aborts the pending accept. The is_open test also catches an
    // accept that had already completed when the acceptor was closed.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (error) {  // for example out of file descriptors: pause instead of spinning, then keep listening
      asio::steady_timer pause(acceptor_.get_executor(), kAcceptErrorPause);
      // The wait puts its own result into `error`, so it does not throw; the loop condition then
      // notices a Stop that came during the pause.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    Admit(std::make_shared<ChatClient>(std::move(socket)));
  }
}

// The writer is started before the capacity test because a refused client also needs one to
// receive its refusal.
void Lobby::Admit(std::shared_ptr<ChatClient> client) {
  const auto executor = acceptor_.get_executor();
  asio::co_spawn(executor, RunWriter(client), ReportFailure(console_));
  // Unnamed connections count too: with capacity 2, one member and one client still choosing a
  // name fill the lobby, and a third is told "(2/2)".
  if (static_cast<int>(connections_.size()) >= capacity_) {
    client->SendThenClose(fmt::format("Sorry, the lobby is full ({}/{}). Try again later.", capacity_, capacity_));
    return;
  }
  asio::co_spawn(executor, Serve(std::move(client)), ReportFailure(console_));
}

// Takes the pointer by value, so the coroutine frame keeps the client alive while Join, Chat and
// Leave borrow it by reference.
asio::awaitable<void> Lobby::Serve(std::shared_ptr<ChatClient> client) {
  connections_.insert(client);
  client->Send(
      fmt::format("Welcome to {}. Send your name (1-{} letters, digits, '-' or '_'):", title_, kMaxNameLength));
  // The awaited value goes into a variable first: GCC 12 lays out the coroutine frame wrongly for a
  // co_await inside an if condition (parameters are read at the wrong offsets).
  const bool joined = co_await Join(client);
  // Leave announces a departure, so it runs only for a client that Join has announced.
  if (joined) {
    co_await Chat(client);
    Leave(client);
  }
  // Gives the place back to Admit, also for a client that never got a name.
  connections_.erase(client);
}

asio::awaitable<bool> Lobby::Join(const std::shared_ptr<ChatClient>& client) {
  // An unnamed connection holds a place in the lobby, so it gets a limited time to name itself.
  asio::steady_timer deadline(acceptor_.get_executor(), kNameTimeout);
  // The handler holds its own pointer to the client. Cancelling the timer completes the wait with
  // an error, and then nothing is sent.
  deadline.async_wait([client](std::error_code error) {
    if (!error) client->SendThenClose("No name received in time. Goodbye.");
  });
  const ReadResult read = co_await client->ReadLine();
  deadline.cancel();
  // The deadline or Stop may have sent a farewell during the read; a name arriving after that must
  // not join.
  if (client->Closing()) co_return false;
  if (read.status == ReadStatus::TooLong) client->SendThenClose("That line is too long. Goodbye.");
  // Also ends the TooLong case above, once its message has been handed over.
  if (read.status != ReadStatus::Line) co_return false;
  const std::string refusal = RefusalFor(read.line);
  if (!refusal.empty()) {
    client->SendThenClose(refusal);
    co_return false;
  }

  client->name = read.line;
  // No co_await lies between RefusalFor and this insertion, so on a loop run by one thread no
  // other connection can take the name in between.
  members_[client->name] = client;
  ++store_.Counters().joins;
  store_.MarkDirty();
  // Sent after the insertion, so the newcomer is counted: the first of four reads "1/4 online".
  client->Send(fmt::format("Hello {}! {}", client->name, Describe()));
  const auto& history = store_.History();
  // 50 stored messages replay the last 20, 3 replay all 3, and none skips the heading as well.
  const std::size_t replay = std::min(history.size(), kHistoryReplayLines);
  if (replay > 0) {
    client->Send(fmt::format("-- last {} messages --", replay));
    for (auto it = history.end() - static_cast<std::ptrdiff_t>(replay); it != history.end(); ++it) {
      client->Send(fmt::format("{}: {}", it->name, it->text));
    }
  }
  // The newcomer is left out because it has just had its own greeting.
  Broadcast(fmt::format("* {} joined", client->name), client.get());
  console_.Line(fmt::format("{} joined ({}/{})", client->name, members_.size(), capacity_));
  console_.NamesEvent(Names());
  co_return true;
}

asio::awaitable<void> Lobby::Chat(const std::shared_ptr<ChatClient>& client) {
  for (;;) {
    const ReadResult read = co_await client->ReadLine();
    if (client->Closing()) co_return;  // kicked or stopped: nothing more from this client counts
    if (read.status == ReadStatus::TooLong) {
      client->SendThenClose(fmt::format("Lines are limited to {} bytes. Goodbye.", kMaxLineBytes));
      co_return;
    }
    if (read.status == ReadStatus::Closed) co_return;
    // An empty line is neither stored, counted nor relayed.
    if (read.line.empty()) continue;
    // The braces copy the name and text, so both are still usable for the relayed line below.
    store_.Append({UtcTimestamp(), client->name, read.line});
    ++store_.Counters().messages;
    const std::string line = fmt::format("{}: {}", client->name, read.line);
    Broadcast(line, client.get());
    // Members get the text as it was sent; only the console copy is sanitised, because event lines
    // share that output.
    console_.Line(SanitiseOutsideText(line));
  }
}

void Lobby::Leave(const std::shared_ptr<ChatClient>& client) {
  if (!client->Closing()) client->Close();  // a closing client still flushes its last line itself
  const auto member = members_.find(client->name);
  // Compares the pointer as well as the name, so that a client can never remove another one's
  // entry.
  if (member == members_.end() || member->second != client) return;
  members_.erase(member);
  // Nobody needs excluding: the leaver is already out of members_, and the count below no longer
  // includes it.
  Broadcast(fmt::format("* {} left", client->name), nullptr);
  console_.Line(fmt::format("{} left ({}/{})", client->name, members_.size(), capacity_));
  console_.NamesEvent(Names());
}

// The first matching reason wins. A name that is both banned and whitelisted is refused as banned,
// and the later messages quote only names that passed the character check. Comparison is
// case-sensitive, so "Ada" may join beside "ada".
std::string Lobby::RefusalFor(std::string_view name) const {
  if (!IsValidName(name)) {
    return fmt::format("Names are 1-{} letters, digits, '-' or '_'. Goodbye.", kMaxNameLength);
  }
  const std::string key(name);
  if (config_.banned.contains(key)) return fmt::format("The name {} is banned here. Goodbye.", name);
  if (config_.whitelistOnly && !config_.whitelisted.contains(key)) {
    return fmt::format("The name {} is not on this lobby's whitelist. Goodbye.", name);
  }
  if (members_.contains(key)) return fmt::format("The name {} is already taken. Goodbye.", name);
  return {};
}

// A null `except` matches no member, so everybody gets the line.
void Lobby::Broadcast(const std::string& line, const ChatClient* except) {
  for (const auto& [name, member] : members_) {
    if (member.get() != except) member->Send(line);
  }
}

std::string Lobby::Describe() const {
  if (members_.empty()) return fmt::format("0/{} online", capacity_);
  // The temporary from Names() lives until the end of the full expression, long enough for the
  // join to read it.
  return fmt::format("{}/{} online: {}", members_.size(), capacity_, fmt::join(Names(), ", "));
}

// The map keeps its keys ordered, so the names come out sorted, whatever the order of joining.
std::vector<std::string> Lobby::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, member] : members_) names.push_back(name);
  return names;
}

void Lobby::Say(std::string_view text) {
  const std::string line = fmt::format("[server] {}", text);
  Broadcast(line, nullptr);
  console_.Line(SanitiseOutsideText(line));
}

bool Lobby::Kick(std::string_view name) {
  const auto member = members_.find(std::string(name));
  if (member == members_.end()) return false;
  // The entry stays in members_ for now. Chat sees the closing client and returns, and Leave then
  // removes it and announces the departure.
  member->second->SendThenClose("You have been kicked from the lobby.");
  return true;
}

void Lobby::Stop(std::string_view farewell) {
  std::error_code ignored;
  acceptor_.close(ignored);
  // Goes through connections_ rather than members_ to reach clients that have not named themselves
  // yet. Their Serve coroutines do the erasing, not this loop.
  for (const auto& client : connections_) client->SendThenClose(std::string(farewell));
}

}  // namespace quorvel::demo
