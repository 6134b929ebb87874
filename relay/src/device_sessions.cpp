#include "quorvel/relay/device_sessions.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/protocol/errors.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace quorvel::protocol;

DeviceSessions::DeviceSessions(RelayContext& relay, RegistryCalls& registry, DeviceAdmission& admission,
                               PublicPorts& ports)
    : relay_(relay), registry_(registry), admission_(admission), ports_(ports) {}

asio::awaitable<void> DeviceSessions::RunControlAsync(Peer peer, Hello hello) {
  GaugeHold connected(relay_.metrics.controlConnections);
  std::optional<Admission> admission = co_await admission_.AdmitAsync(peer, hello);
  if (!admission) co_return;
  const std::string idHex = hello.deviceId.ToString();
  std::shared_ptr<DeviceSession> session = co_await OpenSessionAsync(peer, idHex, *admission);
  if (!session) co_return;
  auto serve = ServeSessionAsync(session);
  co_await std::move(serve);
  auto close = CloseSessionAsync(session);
  co_await std::move(close);
}

asio::awaitable<std::shared_ptr<DeviceSession>> DeviceSessions::OpenSessionAsync(Peer& peer, const std::string& idHex,
                                                                                 const Admission& admission) {
  // A second control connection of the same device replaces the first; the streams it carries go on.
  const std::string replaced = "replaced by a new connection from " + peer.address;
  co_await EndPreviousSessionAsync(idHex, replaced);
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  tcp::acceptor listener(home);
  if (std::error_code error = ports_.Listen(listener, admission.port)) {
    const std::string detail = "port " + std::to_string(admission.port) + ": " + error.message();
    co_await RejectAsync(relay_, peer, RejectReason::Unexpected, Refusal::PublicPortUnavailable, detail, idHex);
    co_return nullptr;
  }
  auto session =
      std::make_shared<DeviceSession>(home, idHex, admission, std::move(peer), std::move(listener), relay_.Stopping());
  auto enter = EnterAsync(session, replaced);
  co_await std::move(enter);
  co_return session;
}

asio::awaitable<void> DeviceSessions::EndPreviousSessionAsync(const std::string& idHex, const std::string& reason) {
  const std::shared_ptr<DeviceSession> previous = relay_.tables.Lock()->TakeOut(idHex);
  if (!previous) co_return;
  // Made before the co_await: g++ 12 may destroy a temporary of a co_await expression twice.
  auto end = [previous, &reason]() -> asio::awaitable<void> {
    previous->End(reason);
    co_return;
  };
  auto ended = asio::co_spawn(previous->executor, std::move(end), asio::use_awaitable);
  co_await std::move(ended);
}

asio::awaitable<void> DeviceSessions::EnterAsync(std::shared_ptr<DeviceSession> session, const std::string& replaced) {
  std::shared_ptr<DeviceSession> raced;
  OnlineMarks::Ticket marked;
  {
    auto tables = relay_.tables.Lock();
    // Another connection of this device that came in meanwhile gives way to this one as well.
    raced = tables->Put(session);
    // Set with the lock held: the registry's marks follow the device table in its order.
    marked = registry_.Marks().Set(session->idHex, true, session->cameBack);
  }
  if (raced) DeviceSession::EndLater(std::move(raced), replaced);
  // The device is welcomed once the registry counts it as online (its mark written, or covered while it is
  // owed), or once writing the mark has failed: what the relay reports and its registry agree, and no device
  // that is served can be forgotten.
  auto counted = registry_.Marks().CountedOnlineAsync(std::move(marked));
  co_await std::move(counted);
}

asio::awaitable<void> DeviceSessions::ServeSessionAsync(std::shared_ptr<DeviceSession> session) {
  LogOnline(*session);
  try {
    const ProtocolMessage welcome = Welcome{session->port, relay_.options.publicHost};
    co_await session->SendAsync(welcome, relay_.options.idleTimeout);
    session->nextPing = std::chrono::steady_clock::now() + relay_.options.pingInterval;
    ScheduleKeepAlive(session);
    if (session->provisional && !session->cameBack) ConfirmReservationLater(session);
    ports_.Serve(session, session->listener);
    if (session->port != session->registeredPort) {
      session->tasks.Spawn(ports_.ReclaimRegisteredPortAsync(session), DeviceSession::EndOnFailure(session));
    }
    co_await ReceiveLoopAsync(*session);
  } catch (const TimeoutError&) {
    session->End("silent too long");
  } catch (const OperationCancelled&) {
    session->End("cancelled");
  } catch (const ProtocolException& e) {
    relay_.refusals.Record(Refusal::FrameOutOfPlace, session->peer.address, e.what());
    session->End(e.what());
  } catch (const std::exception& e) {
    session->End(e.what());
  }
}

void DeviceSessions::LogOnline(const DeviceSession& session) {
  std::string online = "device " + session.idHex + " online at " + relay_.options.publicHost + ":" +
                       std::to_string(session.port) + " from " + session.peer.address;
  if (session.port != session.registeredPort) {
    online += " (a stand-in: its port " + std::to_string(session.registeredPort) + " is held by another program)";
  }
  relay_.Log("device-online", session.idHex, online,
             {{"port", std::to_string(session.port), true},
              {"registeredPort", std::to_string(session.registeredPort), true},
              {"address", session.peer.address}});
}

asio::awaitable<void> DeviceSessions::ReceiveLoopAsync(DeviceSession& session) {
  for (;;) {
    // The keep-alive timer ends a session that stays silent too long while it is listened to.
    session.listening = true;
    ProtocolMessage message = co_await session.peer.channel->ReceiveAsync(session.stop.get_token());
    session.listening = false;
    session.lastHeard = std::chrono::steady_clock::now();
    if (auto* ping = std::get_if<Ping>(&message)) {
      const ProtocolMessage pong = Pong{ping->value};
      co_await session.SendAsync(pong, relay_.options.idleTimeout);
    } else if (!std::holds_alternative<Pong>(message)) {
      // Welcome, Reject and OpenStream are the relay's to send; a hello or an attach belongs first on a connection.
      throw ProtocolException(ToString(Kind(message)) + " on a control connection");
    }
  }
}

asio::awaitable<void> DeviceSessions::CloseSessionAsync(std::shared_ptr<DeviceSession> session) {
  session->End("ended");
  co_await session->tasks.WaitAllAsync();
  std::optional<OnlineMarks::Ticket> marked;
  {
    auto tables = relay_.tables.Lock();
    // A session that was replaced leaves its device online in the newer one. Set with the lock held: the
    // registry's marks follow the device table in its order.
    if (!tables->IsReplaced(*session)) marked = registry_.Marks().Set(session->idHex, false);
  }
  // The device leaves the table once its mark has been tried, so that what the relay reports and its registry
  // agree.
  if (marked) {
    auto tried = registry_.Marks().TriedAsync(std::move(*marked));
    co_await std::move(tried);
  }
  relay_.tables.Lock()->Remove(session);
  relay_.Log("device-offline", session->idHex, "device " + session->idHex + " offline: " + session->endReason,
             {{"reason", session->endReason}});
  co_await session->peer.channel->DisposeAsync();
}

// The keep-alive of a session waits with callbacks rather than coroutines: an idle device then holds no coroutine
// frames for it, and a relay holds thousands of idle devices.

void DeviceSessions::ScheduleKeepAlive(std::shared_ptr<DeviceSession> session) {
  session->keepAlive.expires_at(std::min(session->nextPing, session->lastHeard + relay_.options.idleTimeout));
  session->keepAlive.async_wait([this, session](std::error_code error) {
    if (error || session->stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!session->listening) session->lastHeard = now;  // busy answering: not the device's silence
    if (now >= session->lastHeard + relay_.options.idleTimeout) {
      session->End("silent too long");
    } else if (now >= session->nextPing) {
      session->tasks.Spawn(SendPingAsync(session), DeviceSession::EndOnFailure(session));
    } else {
      ScheduleKeepAlive(session);  // heard from since the wait began
    }
  });
}

asio::awaitable<void> DeviceSessions::SendPingAsync(std::shared_ptr<DeviceSession> session) {
  const auto now = std::chrono::steady_clock::now();
  const ProtocolMessage ping =
      Ping{std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
  co_await session->SendAsync(ping, relay_.options.idleTimeout);
  session->nextPing = now + relay_.options.pingInterval;
  ScheduleKeepAlive(std::move(session));
}

void DeviceSessions::ConfirmReservationLater(const std::shared_ptr<DeviceSession>& session) {
  session->confirm.expires_after(relay_.options.provisionalOnline);
  session->confirm.async_wait([this, session](std::error_code error) {
    if (error || session->stop.stop_requested()) return;
    registry_.Post([&registry = registry_, idHex = session->idHex] {
      registry.Use("keeping the port of a device online long enough",
                   [&] { registry.Registry().ConfirmReservation(idHex); });
    });
  });
}

}  // namespace quorvel::relay
