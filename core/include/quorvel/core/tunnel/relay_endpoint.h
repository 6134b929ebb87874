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
#include <vector>

#include "quorvel/protocol/tls_byte_stream.h"

namespace quorvel::core {

class RelayList;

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
  // One or more relays separated by commas, each as Parse takes it, with spaces around an entry dropped. One
  // malformed or empty entry refuses the whole text: with several entries Parse's text comes after the entry's
  // place ("entry 2 of 3: ..."); a text without a comma is refused in Parse's words alone.
  static RelayList ParseList(std::string_view text);
  // The relays to talk to, from the first of these that is there: `commandLine` (--relay) when given,
  // QUORVEL_RELAY when set and not empty, `setting` (the relay setting) when not empty, else DefaultRelay.
  // Each is read by ParseList. A malformed value raises std::invalid_argument with ParseList's text after where
  // it came from ("--relay: ", "QUORVEL_RELAY: ", "setting relay: "); it never gives way to a lower level.
  static RelayList Choose(std::optional<std::string_view> commandLine, std::string_view setting);
  // The levels above the setting alone: `commandLine` when given, else QUORVEL_RELAY when set and not empty,
  // else nothing. Raises as Choose does.
  static std::optional<RelayList> Override(std::optional<std::string_view> commandLine);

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

// The relays a device tries in turn, in their order; never empty. One relay is a list of one.
class RelayList {
 public:
  // Not explicit: wherever a list is taken, one relay will do.
  RelayList(RelayEndpoint endpoint) : endpoints_{std::move(endpoint)} {}
  // std::invalid_argument when `endpoints` is empty.
  explicit RelayList(std::vector<RelayEndpoint> endpoints);

  const std::vector<RelayEndpoint>& Endpoints() const { return endpoints_; }
  std::size_t Size() const { return endpoints_.size(); }
  // std::out_of_range past the end.
  const RelayEndpoint& operator[](std::size_t index) const { return endpoints_.at(index); }
  // The place of the relay tried after the one at `index`: the next, and the first again after the last.
  std::size_t After(std::size_t index) const { return (index + 1) % endpoints_.size(); }

  std::string ToString() const;

  friend bool operator==(const RelayList&, const RelayList&) = default;
  // A list equals a relay when it holds that relay alone.
  friend bool operator==(const RelayList& list, const RelayEndpoint& endpoint) {
    return list.endpoints_.size() == 1 && list.endpoints_.front() == endpoint;
  }
  friend std::ostream& operator<<(std::ostream& os, const RelayList& l) { return os << l.ToString(); }

 private:
  std::vector<RelayEndpoint> endpoints_;
};

}  // namespace quorvel::core
