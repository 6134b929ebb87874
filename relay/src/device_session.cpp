#include "quorvel/relay/device_session.h"

#include <asio/post.hpp>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/relay/task_failure.h"

namespace quorvel::relay {

DeviceSession::DeviceSession(asio::any_io_executor ex, std::string id, const Admission& admission, Peer p,
                             asio::ip::tcp::acceptor l, std::stop_token parent)
    : executor(ex),
      idHex(std::move(id)),
      port(admission.port),
      registeredPort(admission.registeredPort),
      provisional(admission.provisional),
      cameBack(admission.cameBack),
      peer(std::move(p)),
      listener(std::move(l)),
      reclaimed(ex),
      keepAlive(ex),
      confirm(ex),
      tasks(ex),
      link(std::move(parent), StopRequest{&stop}) {}

void DeviceSession::End(std::string reason) {
  if (endReason.empty()) endReason = std::move(reason);
  stop.request_stop();
  std::error_code ignored;
  listener.close(ignored);
  keepAlive.cancel();
  confirm.cancel();
  reclaimedOpen = false;
  reclaimed.close(ignored);
}

void DeviceSession::EndLater(std::shared_ptr<DeviceSession> session, std::string reason) {
  auto home = session->executor;
  asio::post(home,
             [session = std::move(session), reason = std::move(reason)]() mutable { session->End(std::move(reason)); });
}

protocol::TaskGroup::ErrorHandler DeviceSession::EndOnFailure(std::shared_ptr<DeviceSession> session) {
  return [session = std::move(session)](std::exception_ptr error) {
    if (!IsCancellation(error)) session->End(TextOf(error));
  };
}

asio::awaitable<void> DeviceSession::SendAsync(const protocol::ProtocolMessage& message,
                                               std::chrono::milliseconds limit) {
  try {
    co_await protocol::RunWithTimeout(stop.get_token(), limit,
                                      [&](std::stop_token token) { return peer.channel->SendAsync(message, token); });
  } catch (const protocol::TimeoutError&) {
    End("not taking its frames");
    throw;
  }
}

}  // namespace quorvel::relay
