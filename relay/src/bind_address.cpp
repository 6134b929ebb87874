#include "quorvel/relay/bind_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace quorvel::relay {
namespace {

constexpr std::size_t kMaxHostNameLength = 253, kMaxLabelLength = 63, kMaxPortDigits = 5;
constexpr const char* kHostAndPortForm = "is not HOST:PORT (an IPv6 address in brackets: [::1]:9990)";

[[noreturn]] void Refuse(std::string_view option, std::string_view text, const std::string& why) {
  throw std::invalid_argument(std::string(option) + ": '" + std::string(text) + "' " + why);
}

std::optional<asio::ip::address> IpAddress(std::string_view text) {
  std::error_code notAnAddress;
  asio::ip::address address = asio::ip::make_address(std::string(text), notAnAddress);
  if (notAnAddress) return std::nullopt;
  return address;
}

bool IsIpv6(std::string_view text) {
  const auto address = IpAddress(text);
  return address && address->is_v6();
}

// Letters, digits and hyphens in dot-separated labels. A name never ends in a label of digits alone: "127.1" is a
// shortened IPv4 address, which the relay does not take.
bool IsHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  bool digitsOnly = false;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-') return false;
    const auto isNameCharacter = [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; };
    const auto isDigit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (!std::all_of(label.begin(), label.end(), isNameCharacter)) return false;
    digitsOnly = std::all_of(label.begin(), label.end(), isDigit);
    start = end + 1;
  }
  return !digitsOnly;
}

// The first address the system gives for `name`, in numeric form.
std::string LookUp(std::string_view option, std::string_view text, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    Refuse(option, text, std::string("names a host that cannot be looked up: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, ::freeaddrinfo);
  char numeric[NI_MAXHOST] = {};
  if (::getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) {
    Refuse(option, text, "names a host whose address cannot be read");
  }
  return numeric;
}

// The host of an address option: an IPv6 address in brackets, an IP address, or a host name looked up now.
std::string HostOf(std::string_view option, std::string_view text, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (!IsIpv6(inside))
      Refuse(option, text,
             "has brackets around '" + std::string(inside) +
                 "': only an IPv6 "
                 "address goes in brackets");
    return IpAddress(inside)->to_string();
  }
  if (const auto address = IpAddress(host)) return address->to_string();
  if (IsHostName(host)) return LookUp(option, text, std::string(host));
  Refuse(option, text,
         host == text ? std::string("is no IP address or host name")
                      : "names no IP address or host name in '" + std::string(host) + "'");
}

}  // namespace

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

BindAddress ParseHostAndPort(std::string_view option, std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) Refuse(option, text, "has a [ without its ]");
    if (close + 1 == text.size() || text[close + 1] != ':') Refuse(option, text, "has no :PORT after its ]");
    host = text.substr(0, close + 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t at = text.rfind(':');
    if (at == std::string_view::npos) Refuse(option, text, kHostAndPortForm);
    host = text.substr(0, at);
    port = text.substr(at + 1);
    if (host.find(':') != std::string_view::npos && !IsIpv6(host)) Refuse(option, text, kHostAndPortForm);
  }
  if (host.empty()) Refuse(option, text, kHostAndPortForm);
  const auto number = ParsePort(port);
  if (!number) Refuse(option, text, "has no port number (0 to 65535) after its last ':'");
  return {HostOf(option, text, host), *number};
}

std::string ParseHost(std::string_view option, std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) Refuse(option, text, "has a [ without its ]");
    if (close + 1 != text.size()) Refuse(option, text, "is not an address alone: this option takes no port");
  }
  if (text.empty()) Refuse(option, text, "is not an address");
  return HostOf(option, text, text);
}

std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace quorvel::relay
