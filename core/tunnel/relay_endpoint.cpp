#include "quorvel/core/tunnel/relay_endpoint.h"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <cstdlib>
#include <stdexcept>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/errors.h"

#ifndef QUORVEL_DEFAULT_RELAY_HOST
#define QUORVEL_DEFAULT_RELAY_HOST "127.0.0.1"
#endif
#ifndef QUORVEL_DEFAULT_RELAY_PORT
#define QUORVEL_DEFAULT_RELAY_PORT 9990
#endif
#ifndef QUORVEL_DEFAULT_RELAY_PIN
#define QUORVEL_DEFAULT_RELAY_PIN ""
#endif

namespace quorvel::core {

using asio::ip::tcp;
using protocol::TlsByteStream;

namespace {

constexpr std::string_view kRelayVariable = "QUORVEL_RELAY";
constexpr std::string_view kCommandLineSource = "--relay";
constexpr std::string_view kSettingSource = "setting relay";
// Base64 writes these 32 bytes as 44 characters: 11 groups of 4, the last one padded.
constexpr std::size_t kPinDigestLength = 32;

// Built on the first call and kept on the heap without a delete, so static destruction at exit
// cannot pull it from under a stream that still uses it.
asio::ssl::context& ClientContext() {
  static asio::ssl::context* context = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    protocol::RestrictTlsVersions(c->native_handle());
    return c;
  }();
  return *context;
}

// The pin alone decides: chain and name verdicts of the presented certificates are ignored.
struct PinCheck {
  std::string pin;
  // Set when the comparison itself threw, which ConnectAsync must tell apart from a pin that
  // merely differs.
  std::exception_ptr failure;

  // OpenSSL calls this for the certificates of the chain, where depth 0 is the relay's own.
  // Returning 1 at greater depths lets an unknown issuer pass; returning 0 at depth 0 aborts the
  // handshake.
  static int Verify(int /*preverified*/, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = static_cast<PinCheck*>(SSL_get_app_data(ssl));
    if (check == nullptr) return 0;  // only the handshake of ConnectAsync decides trust
    try {
      return protocol::PinMatches(X509_STORE_CTX_get_current_cert(store), check->pin) ? 1 : 0;
    } catch (...) {
      // An exception must not unwind through OpenSSL's C frames, so it is parked here and
      // ConnectAsync rethrows it after the failed handshake.
      check->failure = std::current_exception();
      return 0;
    }
  }
};

// ParseList, with a malformed value's error prefixed by where the value came from.
RelayList ParseFrom(std::string_view source, std::string_view text) {
  try {
    return RelayEndpoint::ParseList(text);
  } catch (const std::invalid_argument& e) {
    // Prefixes nest, as in "--relay: entry 2 of 3: relay address: no '#pin' part; ...".
    throw std::invalid_argument(std::string(source) + ": " + e.what());
  }
}

// The result is a view into `text`, so it is valid only as long as that text. Input of nothing but
// spaces gives an empty view.
std::string_view TrimSpaces(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\r\n";
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

}  // namespace

// The built-in values go straight into the endpoint without Parse, so a build that defines them
// must give a bare host, a port in range and a pin in the form Parse would accept.
const RelayEndpoint& RelayEndpoint::DefaultRelay() {
  static const RelayEndpoint relay{QUORVEL_DEFAULT_RELAY_HOST, QUORVEL_DEFAULT_RELAY_PORT, QUORVEL_DEFAULT_RELAY_PIN};
  return relay;
}

RelayEndpoint RelayEndpoint::Parse(std::string_view text) {
  const std::string shape = "expected host:port#pin, got '" + std::string(text) + "'";
  auto hash = text.find('#');
  if (hash == std::string_view::npos) throw std::invalid_argument("relay address: no '#pin' part; " + shape);
  std::string_view address = text.substr(0, hash), pin = text.substr(hash + 1);
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    throw std::invalid_argument("relay address: no host:port; " + shape);
  std::string host(address.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText(address.substr(colon + 1));
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size()) port = -1;
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 1 || port > 65535)
    throw std::invalid_argument("relay address: '" + portText + "' is not a port; " + shape);
  try {
    if (protocol::FromBase64(pin).size() != kPinDigestLength) throw protocol::FormatError("wrong length");
  } catch (const protocol::FormatError&) {
    throw std::invalid_argument("relay address: the pin must be the 44-character base64 SHA-256 of the relay's key; " +
                                shape);
  }
  return {std::move(host), port, std::string(pin)};
}

RelayList RelayEndpoint::ParseList(std::string_view text) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    // For "a, b" the first pass takes "a" and the second " b", trimmed to "b". A trailing comma
    // leaves an empty last entry, which is rejected below.
    entries.push_back(TrimSpaces(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A lone entry keeps Parse's error as it is, without "entry 1 of 1".
  if (entries.size() == 1) return Parse(entries.front());
  std::vector<RelayEndpoint> endpoints;
  endpoints.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string place = "entry " + std::to_string(i + 1) + " of " + std::to_string(entries.size()) + ": ";
    if (entries[i].empty()) {
      throw std::invalid_argument(place + "relay address: the entry is empty; expected host:port#pin");
    }
    try {
      endpoints.push_back(Parse(entries[i]));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(place + e.what());
    }
  }
  return RelayList(std::move(endpoints));
}

std::optional<RelayList> RelayEndpoint::Override(std::optional<std::string_view> commandLine) {
  // A command line value that is present but empty still counts and fails to parse, whereas an
  // empty environment variable counts as unset.
  if (commandLine) return ParseFrom(kCommandLineSource, *commandLine);
  const char* value = std::getenv(std::string(kRelayVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return ParseFrom(kRelayVariable, value);
}

// A malformed value in a higher source throws; it does not fall through to the next one.
RelayList RelayEndpoint::Choose(std::optional<std::string_view> commandLine, std::string_view setting) {
  if (auto chosen = Override(commandLine)) return *std::move(chosen);
  if (!setting.empty()) return ParseFrom(kSettingSource, setting);
  return DefaultRelay();
}

std::string RelayEndpoint::ToString() const {
  return "RelayEndpoint { Host = " + host + ", Port = " + std::to_string(port) + ", Pin = " + pin + " }";
}

RelayList::RelayList(std::vector<RelayEndpoint> endpoints) : endpoints_(std::move(endpoints)) {
  // TunnelClient starts at index 0 without checking, so the list must not be empty.
  if (endpoints_.empty()) throw std::invalid_argument("a relay list needs at least one relay");
}

std::string RelayList::ToString() const {
  std::string text = "RelayList { ";
  for (std::size_t i = 0; i < endpoints_.size(); ++i) text += (i == 0 ? "" : ", ") + endpoints_[i].ToString();
  return text + " }";
}

asio::awaitable<std::unique_ptr<TlsByteStream>> RelayEndpoint::ConnectAsync(
    std::stop_token token, std::chrono::steady_clock::duration timeout) const {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await protocol::RunWithTimeout(
      token, timeout, [&](std::stop_token stop) -> asio::awaitable<std::unique_ptr<TlsByteStream>> {
        tcp::socket socket(executor);
        std::error_code notAnAddress;
        const auto address = asio::ip::make_address(host, notAnAddress);
        if (!notAnAddress) {
          // An address needs no lookup (the resolver would hop to its own thread and back).
          const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
          co_await protocol::AwaitStoppable(stop, [&](auto t) { return socket.async_connect(endpoint, t); });
        } else {
          tcp::resolver resolver(executor);
          auto endpoints = co_await protocol::AwaitStoppable(
              stop, [&](auto t) { return resolver.async_resolve(host, std::to_string(port), t); });
          co_await protocol::AwaitStoppable(stop, [&](auto t) { return asio::async_connect(socket, endpoints, t); });
        }
        socket.set_option(tcp::no_delay(true));
        auto tls = std::make_unique<TlsByteStream>(std::move(socket), ClientContext(), protocol::TlsRole::kClient);
        PinCheck check{pin, nullptr};
        SSL_set_app_data(tls->NativeHandle(), &check);
        SSL_set_verify(tls->NativeHandle(), SSL_VERIFY_PEER, &PinCheck::Verify);
        if (notAnAddress) SSL_set_tlsext_host_name(tls->NativeHandle(), host.c_str());  // names only, never addresses
        try {
          co_await tls->HandshakeAsync(stop);
        } catch (const std::system_error& e) {
          if (check.failure) std::rethrow_exception(check.failure);
          if (e.code().category() == asio::error::get_ssl_category()) {
            throw protocol::TlsAuthenticationError("the relay could not be authenticated: " + e.code().message());
          }
          throw;
        }
        SSL_set_app_data(tls->NativeHandle(), nullptr);  // the check ends with this frame
        co_return std::move(tls);
      });
}

}  // namespace quorvel::core
