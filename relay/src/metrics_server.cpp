#include "quorvel/relay/metrics_server.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <variant>

#include "quorvel/relay/bind_address.h"
#include "quorvel/relay/request_head_reader.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kReadChunk = 4096;
// What a client had already sent beyond its request head is read and dropped up to this much before the close.
constexpr std::size_t kDrainLimit = 64 * 1024;

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

struct Answer {
  int status = 200;
  std::string_view contentType = kTextType;
  std::string body;
  std::string_view extraHeaders = {};  // whole lines
  bool headOnly = false;               // the headers of the answer without its body, for HEAD
};

std::string Format(const Answer& answer) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(ReasonPhrase(answer.status)) +
                     "\r\nContent-Type: " + std::string(answer.contentType) +
                     "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n" +
                     std::string(answer.extraHeaders) + "\r\n";
  if (!answer.headOnly) text += answer.body;
  return text;
}

Answer ErrorAnswer(int status, std::string_view extraHeaders = {}) {
  std::string body(ReasonPhrase(status));
  body += "\n";
  return {.status = status, .body = std::move(body), .extraHeaders = extraHeaders};
}

Answer AnswerTo(const RequestHeadReader& head, const RelayMetrics& metrics) {
  if (head.Current() == RequestHeadReader::Outcome::kRefused) return ErrorAnswer(head.RefusalStatus());
  if (head.Path() != kPath) return ErrorAnswer(404);
  const bool headOnly = head.Method() == "HEAD";
  if (head.Method() != "GET" && !headOnly) return ErrorAnswer(405, "Allow: GET, HEAD\r\n");
  return {.contentType = kExpositionType, .body = metrics.Render(), .headOnly = headOnly};
}

// The responder: ours rather than an HTTP library's, because cpp-httplib checks its size limits only once a whole
// line has been read and times each read rather than the request, and libmicrohttpd's time limit is for
// inactivity too, so with either one slow or endless request could hold memory and a connection without bound.
//
// Reads the request head, within its bounds, and writes the answer; false when the client went away first (or
// reset the connection, or the server stopped).
asio::awaitable<bool> ExchangeAsync(tcp::socket& socket, const RelayMetrics& metrics) {
  try {
    RequestHeadReader head;
    std::array<char, kReadChunk> buffer;
    while (head.Current() == RequestHeadReader::Outcome::kNeedMore) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      head.Take({buffer.data(), n});
    }
    const std::string answer = Format(AnswerTo(head, metrics));
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    co_return true;
  } catch (const std::system_error&) {
    co_return false;
  }
}

asio::awaitable<void> ExpiryAsync(asio::steady_timer& deadline) {
  std::error_code expiredOrCancelled;
  co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, expiredOrCancelled));
}

// Ends the sending after the answer and drops what the client had already sent beyond its request head, without
// waiting for more: a close with unread bytes would become a reset, which can throw the answer away.
void CloseAfterAnswer(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.non_blocking(true, ignored);
  std::array<char, kReadChunk> sink;
  for (std::size_t dropped = 0; dropped < kDrainLimit;) {
    std::error_code noMore;
    const std::size_t n = socket.read_some(asio::buffer(sink), noMore);
    if (noMore || n == 0) break;
    dropped += n;
  }
  socket.close(ignored);
}

}  // namespace

struct MetricsServer::State {
  State(asio::any_io_executor ex, const RelayMetrics& m, Settings s, FailureLog log)
      : executor(ex), metrics(m), settings(std::move(s)), onFailure(std::move(log)), acceptor(ex), retry(ex) {}

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer deadline;  // one for the whole exchange
  };

  void Stop() {
    stopped = true;
    std::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (Connection& connection : connections) connection.socket.close(ignored);
  }

  asio::any_io_executor executor;
  const RelayMetrics& metrics;
  const Settings settings;
  const FailureLog onFailure;
  tcp::acceptor acceptor;
  asio::steady_timer retry;           // until the next accept after a failed one
  std::list<Connection> connections;  // being served, each by a coroutine of its own
  bool stopped = false;
};

namespace {

using State = MetricsServer::State;

asio::awaitable<void> ServeAsync(std::shared_ptr<State> state, std::list<State::Connection>::iterator connection) {
  struct Leave {
    State& state;
    std::list<State::Connection>::iterator connection;
    ~Leave() { state.connections.erase(connection); }
  } leave{*state, connection};
  connection->deadline.expires_after(state->settings.requestTimeout);
  // A client is closed when the time is up, whatever it is doing: sending more, or taking the answer slowly.
  // (Neither side fails: `||` ends with the first to succeed.)
  auto finished = co_await (ExchangeAsync(connection->socket, state->metrics) || ExpiryAsync(connection->deadline));
  if (finished.index() == 0 && std::get<0>(finished)) CloseAfterAnswer(connection->socket);
}

void Spawn(const std::shared_ptr<State>& state, asio::awaitable<void> work, std::string what) {
  asio::co_spawn(state->executor, std::move(work), [state, what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (state->onFailure) state->onFailure("task-failed", what + " ended: " + e.what());
    }
  });
}

asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<State> state) {
  int failures = 0;
  while (!state->stopped) {
    std::error_code failure;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failure));
    if (state->stopped) co_return;
    if (failure) {
      if (failures++ == 0 && state->onFailure) {
        state->onFailure("accept-failed", "metrics listener: accept failed: " + failure.message() + "; retrying");
      }
      state->retry.expires_after(state->settings.acceptRetryDelay);
      co_await ExpiryAsync(state->retry);
      continue;
    }
    failures = 0;
    // One more than the limit is refused by closing it: it never holds up the connections being served.
    if (state->connections.size() >= state->settings.connectionLimit) continue;
    state->connections.emplace_back(std::move(socket));
    Spawn(state, ServeAsync(state, std::prev(state->connections.end())), "metrics connection");
  }
}

// The first of host:port's addresses that can be bound, listening.
void Listen(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  std::error_code failure;
  tcp::resolver resolver(acceptor.get_executor());
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, failure);
  for (const auto& entry : endpoints) {
    std::error_code ignored;
    acceptor.close(ignored);
    failure = {};
    acceptor.open(entry.endpoint().protocol(), failure);
    if (!failure) acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor.bind(entry.endpoint(), failure);
    if (!failure) acceptor.listen(asio::socket_base::max_listen_connections, failure);
    if (!failure) return;
  }
  if (!failure) failure = asio::error::host_not_found;
  throw std::runtime_error("cannot serve metrics on " + JoinHostPort(host, port) + ": " + failure.message());
}

}  // namespace

MetricsServer::MetricsServer(asio::any_io_executor executor, const RelayMetrics& metrics, Settings settings,
                             FailureLog onFailure)
    : state_(std::make_shared<State>(executor, metrics, std::move(settings), std::move(onFailure))) {
  Listen(state_->acceptor, state_->settings.host, state_->settings.port);
  port_ = state_->acceptor.local_endpoint().port();
  Spawn(state_, AcceptLoopAsync(state_), "metrics listener");
}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop() {
  asio::post(state_->executor, [state = state_] { state->Stop(); });
}

}  // namespace quorvel::relay
