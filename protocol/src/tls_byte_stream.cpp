#include "quorvel/protocol/tls_byte_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::protocol {
namespace {

using Transport = TlsByteStream::Transport;

Transport& TransportOf(BIO* bio) { return *static_cast<Transport*>(BIO_get_data(bio)); }

// Runs one send or recv (`call`, given the descriptor), again after an interruption. A closed stream's descriptor
// is never used: its number may belong to another connection by now. A call that would block sets the BIO's
// retry flag (`retry`); another failure is recorded for the stream to report.
template <typename Call>
ssize_t Transfer(BIO* bio, Transport& transport, void (*retry)(BIO*), Call call) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = transport.fd < 0 ? (errno = EBADF, -1) : call(transport.fd);
    if (n >= 0 || errno != EINTR) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        retry(bio);
      } else if (n < 0) {
        transport.error = errno;
      }
      return n;
    }
  }
}

void RetryWrite(BIO* bio) { BIO_set_retry_write(bio); }
void RetryRead(BIO* bio) { BIO_set_retry_read(bio); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer has reset; this
// one sends with MSG_NOSIGNAL.
int SocketWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  Transport& transport = TransportOf(bio);
  if (transport.gather) {
    BIO_clear_retry_flags(bio);
    transport.gathered.append(data, length);
    *written = length;
    return 1;
  }
  const ssize_t n =
      Transfer(bio, transport, RetryWrite, [&](int fd) { return ::send(fd, data, length, MSG_NOSIGNAL); });
  if (n < 0) return 0;
  *written = static_cast<std::size_t>(n);
  return 1;
}

int SocketRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  Transport& transport = TransportOf(bio);
  const ssize_t n = Transfer(bio, transport, RetryRead, [&](int fd) { return ::recv(fd, data, length, 0); });
  if (n <= 0) {
    if (n == 0) transport.ended = true;
    return 0;
  }
  *read = static_cast<std::size_t>(n);
  return 1;
}

long SocketControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // every write went to the socket already, or is gathered for the stream to send
    case BIO_CTRL_EOF: return TransportOf(bio).ended ? 1 : 0;
    default: return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, SocketWrite) != 1 || BIO_meth_set_read_ex(m, SocketRead) != 1 ||
        BIO_meth_set_ctrl(m, SocketControl) != 1 || BIO_meth_set_create(m, SocketCreate) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return method;
}

[[noreturn]] void ThrowSslError(unsigned long code) {
  throw std::system_error(asio::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
}

}  // namespace

void RestrictTlsVersions(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
}

TlsByteStream::TlsByteStream(asio::ip::tcp::socket socket, asio::ssl::context& context, TlsRole role)
    : socket_(std::move(socket)), executor_(socket_.get_executor()), readStop_(executor_), writeStop_(executor_) {
  socket_.non_blocking(true);
  transport_.fd = socket_.native_handle();
  ssl_.reset(SSL_new(context.native_handle()));
  if (!ssl_) ThrowSslError(ERR_get_error());
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) ThrowSslError(ERR_get_error());
  BIO_set_data(bio, &transport_);
  SSL_set_bio(ssl_.get(), bio, bio);  // the connection owns the BIO from here on
  // Whole records come in with as few reads as the socket allows; the record buffers are freed while idle. A
  // device reads up to four full records a read: its two threads share one event loop, and fewer reads mean fewer
  // hand-overs between them. (A relay, on threads of its own, did no better with it.)
  SSL_set_read_ahead(ssl_.get(), 1);
  if (role == TlsRole::kClient) SSL_set_default_read_buffer_len(ssl_.get(), 64 * 1024);
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  // A peer that just closes its socket ends the stream; framing above decides whether anything was cut short.
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Keys and the peer's identity are settled once, by the handshake; a TLS 1.2 peer may not reopen them.
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
  if (role == TlsRole::kClient) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

TlsByteStream::~TlsByteStream() = default;

void TlsByteStream::BeginCall() {
  ERR_clear_error();
  transport_.error = 0;
}

TlsByteStream::Next TlsByteStream::AfterFailedCall(int result) {
  const int error = SSL_get_error(ssl_.get(), result);
  failed_ = failed_ || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
  switch (error) {
    case SSL_ERROR_WANT_READ: return Next::kWaitRead;
    case SSL_ERROR_WANT_WRITE: return Next::kWaitWrite;
    case SSL_ERROR_ZERO_RETURN: return Next::kEnded;
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      if (transport_.error == 0) return Next::kEnded;
      throw std::system_error(transport_.error, std::system_category());
    }
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0) {
        if (transport_.error != 0) throw std::system_error(transport_.error, std::system_category());
        return Next::kEnded;
      }
      ThrowSslError(code);
    }
  }
}

asio::awaitable<void> TlsByteStream::WaitAsync(Next next, StopBridge& bridge, std::stop_token stop) {
  const auto type = next == Next::kWaitRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
  co_await bridge.Await(std::move(stop), [&](auto token) { return socket_.async_wait(type, token); });
}

asio::awaitable<void> TlsByteStream::SendGatheredAsync(std::stop_token stop) {
  std::string& gathered = transport_.gathered;
  while (!gathered.empty()) {
    if (transport_.fd < 0) throw std::system_error(EBADF, std::system_category());
    const ssize_t n = ::send(transport_.fd, gathered.data(), gathered.size(), MSG_NOSIGNAL);
    if (n > 0) {
      gathered.erase(0, static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await WaitAsync(Next::kWaitWrite, writeStop_, stop);
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::system_category());
    }
  }
}

asio::awaitable<void> TlsByteStream::HandshakeAsync(std::stop_token stop) {
  transport_.gather = true;
  for (;;) {
    if (stop.stop_requested()) throw OperationCancelled();
    BeginCall();
    const int result = SSL_do_handshake(ssl_.get());
    // Read on this thread, before any wait: OpenSSL's error queue belongs to the thread.
    std::exception_ptr failure;
    Next next = Next::kEnded;
    if (result != 1) {
      try {
        next = AfterFailedCall(result);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // What this step wrote (a flight, or the alert that explains a failure) leaves before anything waits.
    try {
      co_await SendGatheredAsync(stop);
    } catch (...) {
      if (!failure) throw;
    }
    if (failure) std::rethrow_exception(failure);
    if (result == 1) {
      transport_.gather = false;
      std::string().swap(transport_.gathered);
      co_return;
    }
    if (next == Next::kEnded) throw std::system_error(asio::error::eof);
    co_await WaitAsync(next, readStop_, stop);
  }
}

template <typename Call>
asio::awaitable<std::optional<std::size_t>> TlsByteStream::TransferAsync(Call call, StopBridge& bridge,
                                                                         std::stop_token stop) {
  bool waited = false;
  for (;;) {
    if (stop.stop_requested()) throw OperationCancelled();
    BeginCall();
    std::size_t n = 0;
    const int result = call(&n);
    if (result == 1) {
      co_await turns_.CompletedAsync(executor_, waited);
      co_return n;
    }
    const Next next = AfterFailedCall(result);
    if (next == Next::kEnded) co_return std::nullopt;
    co_await WaitAsync(next, bridge, stop);
    waited = true;
  }
}

std::size_t TlsByteStream::ReadWhatIsHere(std::span<std::uint8_t> rest) {
  std::size_t added = 0;
  while (!rest.empty() && SSL_has_pending(ssl_.get()) == 1) {
    BeginCall();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_.get(), rest.data(), rest.size(), &n);
    if (result != 1) {
      try {
        readEnded_ = AfterFailedCall(result) == Next::kEnded;
      } catch (...) {
        readFailure_ = std::current_exception();
      }
      break;
    }
    added += n;
    rest = rest.subspan(n);
  }
  return added;
}

asio::awaitable<std::size_t> TlsByteStream::ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  if (buffer.empty()) co_return 0;
  if (readFailure_) std::rethrow_exception(std::exchange(readFailure_, nullptr));
  if (readEnded_) co_return 0;
  const auto read = [this, buffer](std::size_t* n) {
    const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), n);
    if (result == 1) *n += ReadWhatIsHere(buffer.subspan(*n));
    return result;
  };
  const std::optional<std::size_t> n = co_await TransferAsync(read, readStop_, stop);
  co_return n.value_or(0);
}

asio::awaitable<void> TlsByteStream::WriteAllAsync(ByteView bytes, std::stop_token stop) {
  // Without partial writes OpenSSL reports success only once every byte is sealed and sent; a retry after a
  // wait passes the same bytes, as it must.
  if (stop.stop_requested()) throw OperationCancelled();
  if (bytes.empty()) co_return;
  const auto write = [this, bytes](std::size_t* n) { return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), n); };
  const std::optional<std::size_t> n = co_await TransferAsync(write, writeStop_, stop);
  if (!n) throw std::system_error(asio::error::broken_pipe);
}

asio::awaitable<void> TlsByteStream::FlushAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  co_return;
}

asio::awaitable<void> TlsByteStream::ShutdownSendAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  if (sendShut_) co_return;
  sendShut_ = true;
  // The first SSL_shutdown only sends: its answer of 0 means the peer's close_notify has not come yet, which is
  // for the reads to find.
  while (!failed_) {
    BeginCall();
    const int result = SSL_shutdown(ssl_.get());
    if (result >= 0 || AfterFailedCall(result) != Next::kWaitWrite) break;
    co_await WaitAsync(Next::kWaitWrite, writeStop_, stop);
  }
  if (failed_) throw std::system_error(asio::error::broken_pipe);
  std::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) throw std::system_error(error);
}

bool TlsByteStream::CarriesHalfClose() const { return SSL_version(ssl_.get()) >= TLS1_3_VERSION; }

asio::awaitable<void> TlsByteStream::CloseAsync() {
  // No close_notify exchange: waiting for the peer's answer could hang on an untrusted peer.
  transport_.fd = -1;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  co_return;
}

}  // namespace quorvel::protocol
