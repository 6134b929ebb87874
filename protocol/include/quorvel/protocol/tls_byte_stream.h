#pragma once
// A TLS connection over a TCP socket, driven directly through OpenSSL: records move between the socket and
// OpenSSL's own record buffers, which are given back while the connection is idle. No buffers of its own per
// connection, so a relay or a device can hold many streams.
#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/protocol/byte_stream.h"
#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {

enum class TlsRole { kClient, kServer };

// The TLS versions both ends of the tunnel speak: 1.2 and 1.3, nothing older and nothing newer untested.
void RestrictTlsVersions(SSL_CTX* context);

// A peer that closes without close_notify reads as the end of the stream.
// TLS failures raise std::system_error in Asio's ssl category (the OpenSSL error code); socket failures keep
// their system error codes.
class TlsByteStream final : public ByteStream {
 public:
  // Takes the connected socket and a fresh connection state from `context`; nothing is sent before
  // HandshakeAsync.
  TlsByteStream(asio::ip::tcp::socket socket, asio::ssl::context& context, TlsRole role);
  ~TlsByteStream() override;
  TlsByteStream(const TlsByteStream&) = delete;
  TlsByteStream& operator=(const TlsByteStream&) = delete;

  // For the settings of this one connection (verification, server name) before the handshake.
  SSL* NativeHandle() const { return ssl_.get(); }
  asio::ip::tcp::socket& Socket() { return socket_; }

  asio::awaitable<void> HandshakeAsync(std::stop_token stop);

  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override;
  // Each write is sealed into records and sent before it completes, so there is nothing left to flush.
  asio::awaitable<void> FlushAsync(std::stop_token stop) override;
  // Sends close_notify, then the TCP end. Under TLS 1.3 the peer may go on sending, and this side reads on.
  asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) override;
  // TLS 1.3 only: under TLS 1.2 the receiver of close_notify closes both directions.
  bool CarriesHalfClose() const override;
  asio::awaitable<void> CloseAsync() override;

  // What the socket layer below OpenSSL saw last; shared with the BIO that OpenSSL reads and writes through.
  struct Transport {
    int fd = -1;  // -1 once closed: a late call must not reach a reused descriptor
    int error = 0;
    bool ended = false;
    // During the handshake OpenSSL writes a flight as several records; they are gathered here and sent as one
    // piece, rather than as a train of small segments that each wake the peer.
    bool gather = false;
    std::string gathered;
  };

 private:
  enum class Next { kWaitRead, kWaitWrite, kEnded };
  // Prepares for one OpenSSL call: clears the thread's error queue and the transport's last error.
  void BeginCall();
  // After an OpenSSL call that did not succeed: what to wait for, or the end; raises on failures.
  Next AfterFailedCall(int result);
  asio::awaitable<void> WaitAsync(Next next, StopBridge& bridge, std::stop_token stop);
  // Repeats `call` (SSL_read_ex or SSL_write_ex, given where to put the count) until it succeeds, waiting on the
  // socket as OpenSSL asks; the bytes moved, or nothing once the stream has ended.
  template <typename Call>
  asio::awaitable<std::optional<std::size_t>> TransferAsync(Call call, StopBridge& bridge, std::stop_token stop);
  // Sends what the handshake gathered.
  asio::awaitable<void> SendGatheredAsync(std::stop_token stop);
  // After a read: the records already here that fit into `rest` follow it, so that one read hands on what can be
  // had without waiting. An end or failure met on the way is kept for the next read. The bytes added.
  std::size_t ReadWhatIsHere(std::span<std::uint8_t> rest);
  bool readEnded_ = false;
  std::exception_ptr readFailure_;
  // After a fatal error OpenSSL must not be asked to send close_notify.
  bool failed_ = false;
  bool sendShut_ = false;
  TurnTaking turns_;

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  asio::ip::tcp::socket socket_;
  Transport transport_;
  std::unique_ptr<SSL, SslFree> ssl_;
  asio::any_io_executor executor_;
  StopBridge readStop_;
  StopBridge writeStop_;
};

}  // namespace quorvel::protocol
