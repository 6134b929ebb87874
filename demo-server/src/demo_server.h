#pragma once
// The whole server: loads its data file, opens the lobby, answers console commands, saves every minute and
// on shutdown.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "chat_store.h"
#include "console_output.h"
#include "demo_options.h"
#include "lobby.h"

namespace quorvel::demo {

inline constexpr std::chrono::seconds kAutosaveInterval{60};
// After shutdown, time for the farewell lines to reach the clients before the loop stops.
inline constexpr std::chrono::milliseconds kShutdownGrace{200};

class DemoServer {
 public:
  DemoServer(DemoOptions options, ConsoleOutput& console);

  // Runs until shutdown; returns the process exit code.
  int Run();

 private:
  bool Prepare();
  bool OpenLobby();
  void HandleCommand(const std::string& line);
  void Shutdown();
  asio::awaitable<void> AutosaveLoop();
  void ArmTestExit();

  const DemoOptions options_;
  ConsoleOutput& console_;
  ChatStore store_;
  ServerConfig config_;
  std::string title_;
  asio::io_context io_;
  asio::signal_set signals_{io_, SIGINT, SIGTERM};
  asio::steady_timer autosave_{io_};
  asio::steady_timer testExit_{io_};
  asio::steady_timer grace_{io_};
  std::optional<Lobby> lobby_;
  bool shuttingDown_ = false;
  int exitCode_ = 0;
};

}  // namespace quorvel::demo
