#pragma once
// Connected pairs of real streams on 127.0.0.1 for tests and benchmarks.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <utility>

#include "quorvel/protocol/tcp_byte_stream.h"
#include "quorvel/protocol/tls_byte_stream.h"
#include "quorvel/testing/certificates.h"

namespace quorvel::testing {

// Runs one coroutine to its end on `io` and returns its result (or raises its error).
template <typename T>
T RunSync(asio::io_context& io, asio::awaitable<T> work) {
  std::future<T> result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// Reads `stream` until its peer's end.
asio::awaitable<protocol::Bytes> ReadToEndAsync(protocol::ByteStream& stream);

// Two connected TCP sockets (client first, server second), no-delay set on both. Each socket may be given an
// executor of its own (a strand, so that two sides run on two threads).
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpSocketPair(asio::io_context& io);
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpSocketPair(asio::any_io_executor clientExecutor,
                                                                      asio::any_io_executor serverExecutor);

std::pair<std::unique_ptr<protocol::TcpByteStream>, std::unique_ptr<protocol::TcpByteStream>> TcpStreamPair(
    asio::io_context& io);

// A TLS server context presenting a fresh self-signed certificate.
struct TlsServerIdentity {
  KeyPtr key;
  CertificatePtr certificate;
  std::shared_ptr<asio::ssl::context> context;
};
TlsServerIdentity MakeTlsServerIdentity(const std::string& name = "relay.test");

// Two TLS streams after their handshake (client first); the client accepts any certificate.
std::pair<std::unique_ptr<protocol::TlsByteStream>, std::unique_ptr<protocol::TlsByteStream>> TlsStreamPair(
    asio::io_context& io, const TlsServerIdentity& server);
std::pair<std::unique_ptr<protocol::TlsByteStream>, std::unique_ptr<protocol::TlsByteStream>> TlsStreamPair(
    asio::io_context& io, const TlsServerIdentity& server, asio::any_io_executor clientExecutor,
    asio::any_io_executor serverExecutor);

}  // namespace quorvel::testing
