#pragma once
// The chat lobby: accepts clients on the loopback port, lets each join under a unique name, relays every
// line to the others as "name: text", and reports joins and leaves as names events.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "chat_store.h"
#include "console_output.h"
#include "server_config.h"

namespace quorvel::demo {

inline constexpr std::size_t kMaxNameLength = 24;
inline constexpr std::chrono::seconds kNameTimeout{30};  // a client that names itself no sooner is dropped
inline constexpr std::size_t kHistoryReplayLines = 20;
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// 1 to 24 letters, digits, '-' or '_'.
bool IsValidName(std::string_view name);

class Lobby {
 public:
  Lobby(asio::ip::tcp::acceptor acceptor, std::string title, int capacity, ServerConfig config, ChatStore& store,
        ConsoleOutput& console);

  // Accepts clients until Stop.
  asio::awaitable<void> Listen();

  // "2/8 online: ada, grace"
  std::string Describe() const;
  std::vector<std::string> Names() const;
  // A line from the server's console to every member.
  void Say(std::string_view text);
  // Sends the member a last line and disconnects it; false when nobody has that name.
  bool Kick(std::string_view name);
  // Stops accepting and disconnects everybody after a last line.
  void Stop(std::string_view farewell);

 private:
  // Starts serving a new connection, or refuses it when the lobby is full.
  void Admit(std::shared_ptr<ChatClient> client);
  asio::awaitable<void> Serve(std::shared_ptr<ChatClient> client);
  asio::awaitable<bool> Join(const std::shared_ptr<ChatClient>& client);
  asio::awaitable<void> Chat(const std::shared_ptr<ChatClient>& client);
  void Leave(const std::shared_ptr<ChatClient>& client);
  // Why `name` may not join now, or an empty text when it may.
  std::string RefusalFor(std::string_view name) const;
  void Broadcast(const std::string& line, const ChatClient* except);

  asio::ip::tcp::acceptor acceptor_;
  const std::string title_;
  const int capacity_;
  const ServerConfig config_;
  ChatStore& store_;
  ConsoleOutput& console_;
  std::set<std::shared_ptr<ChatClient>> connections_;           // every open connection, named or not
  std::map<std::string, std::shared_ptr<ChatClient>> members_;  // joined clients by name
};

}  // namespace quorvel::demo
