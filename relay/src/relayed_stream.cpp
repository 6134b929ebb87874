#include "quorvel/relay/relayed_stream.h"

#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/tcp_byte_stream.h"
#include "quorvel/relay/stop_request.h"

namespace quorvel::relay {
namespace {

// Writes `early` to the device's stream connection; false when that failed.
asio::awaitable<bool> DeliverEarlyBytesAsync(protocol::ByteStream& device, const protocol::Bytes& early,
                                             std::stop_token stop, RelayMetrics& metrics) {
  if (early.empty()) co_return true;
  try {
    co_await device.WriteAllAsync(early, stop);
    co_await device.FlushAsync(stop);
  } catch (const std::exception&) {
    co_return false;  // the stream connection failed or the relay stops: both sides are closed
  }
  RelayMetrics::Add(metrics.bytesToDevice, early.size());
  co_return true;
}

}  // namespace

asio::awaitable<void> RelayStreamAsync(RelayContext& relay, asio::ip::tcp::socket client, protocol::Bytes early,
                                       AttachedConnection attached,
                                       RemoteClientHolds /*holds: released when the stream ends*/,
                                       std::shared_ptr<std::stop_source> deviceCut) {
  // Ends when the relay stops or its device is cut off.
  std::stop_source stop;
  std::stop_callback<StopRequest> relayStopping(relay.Stopping(), StopRequest{&stop});
  std::stop_callback<StopRequest> deviceCutOff(deviceCut->get_token(), StopRequest{&stop});
  protocol::TcpByteStream remote(std::move(client));
  RelayMetrics::Add(relay.metrics.streamsOpened);
  GaugeHold active(relay.metrics.streamsActive);
  const protocol::RelayLimits limits{.drainTimeout = relay.options.streamDrainTimeout,
                                     .idleTimeout = relay.options.streamIdleTimeout};
  const protocol::RelayCounters counters{&relay.metrics.bytesToDevice, &relay.metrics.bytesFromDevice};
  const bool delivered =
      co_await DeliverEarlyBytesAsync(attached.channel->Stream(), early, stop.get_token(), relay.metrics);
  protocol::Bytes().swap(early);  // its room is not kept for the stream's whole life
  if (delivered) co_await protocol::RelayAsync(remote, attached.channel->Stream(), stop.get_token(), counters, limits);
  co_await remote.CloseAsync();
  co_await attached.channel->DisposeAsync();
}

}  // namespace quorvel::relay
