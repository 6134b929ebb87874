/*
 * Turns session snapshots into one-line statuses: the server's state, the players while it runs,
 * and the tunnel, joined by " | ". A snapshot alone cannot tell a first start from a restart, so
 * StatusLines::Next keeps a history from one snapshot to the next and hands it to StatusText. It
 * therefore has to be given the snapshots in the order they happen. Titles, player names,
 * addresses and tunnel errors pass through ForTerminal before they join the line.
 */
#include "status_text.h"

#include <cmath>
#include <variant>

#include "terminal_text.h"

namespace quorvel::cli {
namespace {

// Whole percent, never outside 0..100 whatever the server reported.
int Percent(double fraction) {
  if (!(fraction > 0)) return 0;  // NaN included
  if (fraction >= 1) return 100;
  // Rounded down, so 0.999 shows as 99 and 100 is kept for a finished load.
  return static_cast<int>(std::floor(fraction * 100));
}

std::string ServerText(const core::SessionSnapshot& snapshot, ServerHistory history) {
  const core::ServerState& state = snapshot.serverState;
  const bool restarting = history == ServerHistory::kRestarted;
  if (std::holds_alternative<core::ServerStopped>(state)) {
    // A session starts its tunnel first: its server is on the way.
    const bool aboutToStart = history == ServerHistory::kNotStarted && snapshot.activeEntry;
    return aboutToStart ? "server starting" : "server stopped";
  }
  if (std::holds_alternative<core::ServerStarting>(state)) return restarting ? "server restarting" : "server starting";
  if (const auto* loading = std::get_if<core::ServerLoading>(&state)) {
    const std::string percent = std::to_string(Percent(loading->progress)) + "%";
    return (restarting ? "server restarting, loading " : "server loading ") + percent;
  }
  if (const auto* running = std::get_if<core::ServerRunning>(&state)) {
    return running->title.empty() ? "server running" : "server running (" + ForTerminal(running->title) + ")";
  }
  if (std::holds_alternative<core::ServerStopping>(state)) return "server stopping";
  // The last alternative is taken by elimination: std::get throws if a state is added to the
  // variant without a branch above.
  const auto& exited = std::get<core::ServerExited>(state);
  // An exit code of -1 is read as a server that never started, not as a code it returned.
  if (exited.exitCode == -1) return "server could not be started";
  return "server ended with exit code " + std::to_string(exited.exitCode);
}

// "2/8 players online: Ann, Bo"; without a capacity "2 players online: Ann, Bo".
std::string PlayersText(const core::ServerRunning& running) {
  const std::size_t count = running.names.size();
  std::string text = std::to_string(count);
  if (running.capacity > 0) {
    // With a capacity the plural is used for any count, as in "1/8 players online"; only the form
    // without one has a singular.
    text += "/" + std::to_string(running.capacity) + " players online";
  } else {
    text += count == 1 ? " player online" : " players online";
  }
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? ": " : ", ") + ForTerminal(running.names[i]);
  return text;
}

// An empty result means there is no failure to tell, and TunnelText picks its wording by that.
std::string FailureText(core::ConnectFailure failure) {
  switch (failure) {
    case core::ConnectFailure::Unreachable: return "the relay could not be reached";
    case core::ConnectFailure::KeyMismatch: return "the relay's key does not match the pin";
    case core::ConnectFailure::Lost: return "the connection to the relay was lost";
    case core::ConnectFailure::None: break;
  }
  return "";
}

std::string RefusalText(protocol::RejectReason reason) {
  switch (reason) {
    case protocol::RejectReason::Unexpected: return "it gave an unexpected answer";
    case protocol::RejectReason::UnsupportedVersion: return "it does not support this version of Quorvel";
    case protocol::RejectReason::IdentityConflict: return "another device uses this device's identity";
    case protocol::RejectReason::Banned: return "this device is banned there";
    case protocol::RejectReason::RelayFull: return "it is full";
    case protocol::RejectReason::RateLimited: return "too many attempts in a short time";
  }
  // A value that matches no case is shown by its number instead of being hidden.
  return "reason " + std::to_string(static_cast<int>(reason));
}

std::string TunnelText(const core::TunnelState& state) {
  if (const auto* connecting = std::get_if<core::TunnelConnecting>(&state)) {
    // Attempts count from 0 in the state; a person counts the first one as 1.
    const std::string failure = FailureText(connecting->lastFailure);
    // Attempt 2 after a lost connection gives "the connection to the relay was lost; connecting
    // again (attempt 3)"; attempt 0 adds no number.
    std::string text = failure.empty() ? "connecting to the relay" : failure + "; connecting again";
    if (connecting->attempt > 0) text += " (attempt " + std::to_string(connecting->attempt + 1) + ")";
    return text;
  }
  if (const auto* online = std::get_if<core::TunnelOnline>(&state)) return "join at " + ForTerminal(online->address);
  if (const auto* refused = std::get_if<core::TunnelRefused>(&state)) {
    return "refused by the relay: " + RefusalText(refused->reason);
  }
  const auto& offline = std::get<core::TunnelOffline>(state);
  return offline.error ? "offline: " + ForTerminal(*offline.error) : "offline";
}

}  // namespace

std::string StatusText(const core::SessionSnapshot& snapshot, ServerHistory history) {
  std::string text = ServerText(snapshot, history);
  if (const auto* running = std::get_if<core::ServerRunning>(&snapshot.serverState)) {
    text += " | " + PlayersText(*running);
  }
  // A session that has just begun publishes its tunnel once before the tunnel's first attempt: not offline, but on
  // its way.
  const auto* offline = std::get_if<core::TunnelOffline>(&snapshot.tunnelState);
  // Limited to a session whose server has not yet started. An offline state that carries an error
  // is still shown as offline with its text.
  const bool beginning = history == ServerHistory::kNotStarted && snapshot.activeEntry;
  if (beginning && offline != nullptr && !offline->error) return text + " | connecting to the relay";
  return text + " | " + TunnelText(snapshot.tunnelState);
}

std::optional<std::string> StatusLines::Next(const core::SessionSnapshot& snapshot) {
  const core::ServerState& server = snapshot.serverState;
  const bool starting =
      std::holds_alternative<core::ServerStarting>(server) || std::holds_alternative<core::ServerLoading>(server);
  // The order of these branches matters. For a session that goes stopped, starting, running,
  // exited, starting, running, the history is kNotStarted, kStarted, kStarted, kRestarted,
  // kRestarted, kStarted.
  if (!snapshot.activeEntry) {
    history_ = ServerHistory::kNotStarted;  // no session: the next one begins afresh
  } else if (std::holds_alternative<core::ServerExited>(server)) {
    history_ = ServerHistory::kRestarted;  // a start that follows is a restart
  } else if (starting) {
    // Only kNotStarted moves on here, so after an exit kRestarted lasts through starting and
    // loading and both are worded as a restart.
    if (history_ == ServerHistory::kNotStarted) history_ = ServerHistory::kStarted;
  } else if (history_ == ServerHistory::kRestarted || !std::holds_alternative<core::ServerStopped>(server)) {
    // Reached while running or stopping, or when stopped after an exit. A server that is stopped
    // before its first start stays at kNotStarted, which ServerText needs to say that it is on the
    // way.
    history_ = ServerHistory::kStarted;
  }
  std::string text = StatusText(snapshot, history_);
  // The history was updated above, so a snapshot that yields no new line still counts. Progress
  // from 0.421 to 0.428 is such a case: both read 42%.
  if (text == last_) return std::nullopt;
  last_ = std::move(text);
  return last_;
}

}  // namespace quorvel::cli
