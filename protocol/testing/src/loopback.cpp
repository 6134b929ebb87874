#include "quorvel/testing/loopback.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ssl.hpp>

namespace quorvel::testing {

asio::awaitable<protocol::Bytes> ReadToEndAsync(protocol::ByteStream& stream) {
  protocol::Bytes received;
  std::uint8_t buffer[16384];
  for (;;) {
    const std::size_t n = co_await stream.ReadSomeAsync(buffer, {});
    if (n == 0) co_return received;
    received.insert(received.end(), buffer, buffer + n);
  }
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpSocketPair(asio::io_context& io) {
  return TcpSocketPair(io.get_executor(), io.get_executor());
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpSocketPair(asio::any_io_executor clientExecutor,
                                                                      asio::any_io_executor serverExecutor) {
  // Port 0 lets the system choose a free port, which local_endpoint() then reports to the client.
  asio::ip::tcp::acceptor acceptor(serverExecutor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(clientExecutor);
  // The acceptor is already listening, so the system completes this connect before accept() runs.
  // That is why one thread can do both blocking steps in this order.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server(serverExecutor);
  acceptor.accept(server);
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

std::pair<std::unique_ptr<protocol::TcpByteStream>, std::unique_ptr<protocol::TcpByteStream>> TcpStreamPair(
    asio::io_context& io) {
  auto [client, server] = TcpSocketPair(io);
  return {std::make_unique<protocol::TcpByteStream>(std::move(client)),
          std::make_unique<protocol::TcpByteStream>(std::move(server))};
}

TlsServerIdentity MakeTlsServerIdentity(const std::string& name) {
  TlsServerIdentity identity;
  identity.key = GenerateKey();
  identity.certificate = SelfSigned(identity.key.get(), name);
  identity.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::string certificatePem = ToPem(identity.certificate.get());
  std::string keyPem = ToPem(identity.key.get());
  // The context parses the PEM text during these calls, so the local strings may go away on
  // return.
  identity.context->use_certificate(asio::buffer(certificatePem), asio::ssl::context::pem);
  identity.context->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  return identity;
}

std::pair<std::unique_ptr<protocol::TlsByteStream>, std::unique_ptr<protocol::TlsByteStream>> TlsStreamPair(
    asio::io_context& io, const TlsServerIdentity& server) {
  return TlsStreamPair(io, server, io.get_executor(), io.get_executor());
}

std::pair<std::unique_ptr<protocol::TlsByteStream>, std::unique_ptr<protocol::TlsByteStream>> TlsStreamPair(
    asio::io_context& io, const TlsServerIdentity& server, asio::any_io_executor clientExecutor,
    asio::any_io_executor serverExecutor) {
  static asio::ssl::context clientContext(asio::ssl::context::tls_client);
  auto [clientSocket, serverSocket] = TcpSocketPair(clientExecutor, serverExecutor);
  auto client =
      std::make_unique<protocol::TlsByteStream>(std::move(clientSocket), clientContext, protocol::TlsRole::kClient);
  auto serverStream =
      std::make_unique<protocol::TlsByteStream>(std::move(serverSocket), *server.context, protocol::TlsRole::kServer);
  SSL_set_verify(client->NativeHandle(), SSL_VERIFY_NONE, nullptr);
  std::exception_ptr clientError, serverError;
  int done = 0;
  asio::co_spawn(clientExecutor, client->HandshakeAsync({}), [&](std::exception_ptr e) {
    clientError = e;
    ++done;
  });
  asio::co_spawn(serverExecutor, serverStream->HandshakeAsync({}), [&](std::exception_ptr e) {
    serverError = e;
    ++done;
  });
  io.restart();
  while (done < 2 && io.run_one() > 0) {
  }
  if (clientError) std::rethrow_exception(clientError);
  if (serverError) std::rethrow_exception(serverError);
  return {std::move(client), std::move(serverStream)};
}

}  // namespace quorvel::testing
