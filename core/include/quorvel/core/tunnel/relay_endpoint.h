#pragma once
// The relay the tunnel talks to, and how to open an authenticated stream to it: TCP with no-delay, then TLS 1.2
// or 1.3 where the relay is trusted exactly when its certificate's key matches the pin (no authority, no name).
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvel/protocol/tls_byte_stream.h"

namespace quorvel::core {

struct RelayEndpoint {
  std::string host;
  std::int32_t port = 0;
  std::string pin;  // base64 SHA-256 of the relay's SubjectPublicKeyInfo

  // Bounds the TCP connect and the TLS handshake together.
  static constexpr std::chrono::seconds ConnectTimeout{10};
  // The relay built into this program (host, port and pin come from the build configuration).
  static const RelayEndpoint& DefaultRelay();

  // "host:port#pin"; anything else raises std::invalid_argument naming what is wrong.
  static RelayEndpoint Parse(std::string_view text);
  // The relay to talk to, from the first of these that is there: `commandLine` (--relay) when given,
  // QUORVEL_RELAY when set and not empty, `setting` (the relay setting) when not empty, else DefaultRelay.
  // A malformed value raises std::invalid_argument with Parse's text after where it came from
  // ("--relay: ", "QUORVEL_RELAY: ", "setting relay: "); it never gives way to a lower level.
  static RelayEndpoint Choose(std::optional<std::string_view> commandLine, std::string_view setting);
  // The levels above the setting alone: `commandLine` when given, else QUORVEL_RELAY when set and not empty,
  // else nothing. Raises as Choose does.
  static std::optional<RelayEndpoint> Override(std::optional<std::string_view> commandLine);

  // TimeoutError after `timeout`; TlsAuthenticationError when the key does not match; FormatError for a pin
  // that is not base64; socket errors as they are.
  asio::awaitable<std::unique_ptr<protocol::TlsByteStream>> ConnectAsync(
      std::stop_token token, std::chrono::steady_clock::duration timeout = ConnectTimeout) const;

  RelayEndpoint WithHost(std::string value) const { return {std::move(value), port, pin}; }
  RelayEndpoint WithPort(std::int32_t value) const { return {host, value, pin}; }
  RelayEndpoint WithPin(std::string value) const { return {host, port, std::move(value)}; }
  auto Deconstruct() const { return std::tuple(host, port, pin); }
  std::string ToString() const;

  friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RelayEndpoint& e) { return os << e.ToString(); }
};

}  // namespace quorvel::core
