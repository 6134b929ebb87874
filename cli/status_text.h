#pragma once
// What `quorvel-host host` tells a person about a session, one line at a time: the server in words, the players
// and their names, and the public address or what the tunnel is doing, e.g.
//   server running (Demo lobby) | 2/8 players online: Ann, Bo | join at 127.0.0.1:20004
// Texts from outside (title, names, relay texts) are shown escaped.
#include <optional>
#include <string>

#include "quorvel/core/session/session_snapshot.h"

namespace quorvel::cli {

// What the session has seen of its server so far, which one snapshot alone does not tell.
enum class ServerHistory {
  kNotStarted,  // the session has begun and its server not yet: a stopped server is about to start
  kStarted,
  kRestarted,  // it ended on its own and is started again: a starting or loading server is restarting
};

// The line for `snapshot`.
std::string StatusText(const core::SessionSnapshot& snapshot, ServerHistory history = ServerHistory::kStarted);

// The plain lines of one session, in the order the snapshots come: a line only when its text differs from the
// last one, since a snapshot is also republished for changes a person does not see. Keeps the server's history.
class StatusLines {
 public:
  std::optional<std::string> Next(const core::SessionSnapshot& snapshot);

 private:
  std::string last_;
  ServerHistory history_ = ServerHistory::kNotStarted;
};

}  // namespace quorvel::cli
