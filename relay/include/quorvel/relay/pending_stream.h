#pragma once
// A remote client waiting for its device to attach a stream, and what it holds meanwhile.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/relay_metrics.h"

namespace quorvel::relay {

class RelayTables;

// A device's stream connection, handed to the remote client it serves. It counts against its device's streams,
// which the remote client holds, not against the address it comes from.
struct AttachedConnection {
  std::unique_ptr<protocol::MessageChannel> channel;
  Quota::Hold total;
};

// A remote client's share of the bounds; its waiting place goes once its stream is attached, or once it has
// ended its sending.
struct RemoteClientHolds {
  struct WaitingPlace {
    Quota::Hold forDevice;
    Quota::Hold fromAddress;
    GaugeHold counted;
  };
  Quota::Hold total;
  Quota::Hold perAddress;
  Quota::Hold stream;
  std::optional<WaitingPlace> waiting;
};

// Everything here belongs to the thread of the client's device, but the attached connection: the attaching
// connection's thread hands it over through the relay's tables (RelayTables), and wakes the client on its own.
class PendingStream {
 public:
  explicit PendingStream(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}

  asio::steady_timer wake;
  std::stop_source done;  // the wait is over, one way or another
  bool departed = false;
  bool timedOut = false;
  protocol::Bytes early;  // what the client sent while it waited, up to StreamPairing::kEarlyBytesLimit

 private:
  friend class RelayTables;
  std::optional<AttachedConnection> attached_;  // with the tables' lock held
};

}  // namespace quorvel::relay
