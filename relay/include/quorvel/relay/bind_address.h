#pragma once
// The addresses a relay binds, as an operator writes them in its options: an IPv4 address, an IPv6 address (in
// brackets where a port follows, as in [::1]:9990, the form the relay prints), or a host name, looked up once when
// the options are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::relay {

struct BindAddress {
  std::string host;  // an IP address in numeric form; an IPv6 one without brackets
  std::uint16_t port = 0;
};

// A port number: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// HOST:PORT given to `option`. An IPv6 address without brackets is read up to the last colon (:::9990 is port 9990
// of ::). Throws std::invalid_argument naming the option and the value when it is not one, or its host name cannot
// be looked up.
BindAddress ParseHostAndPort(std::string_view option, std::string_view text);

// An address without a port given to `option` (127.0.0.1, ::1, [::1], a host name): its numeric form. Throws as
// ParseHostAndPort does.
std::string ParseHost(std::string_view option, std::string_view text);

// HOST:PORT with an IPv6 host in brackets, so that its colons stay apart from the port's.
std::string JoinHostPort(const std::string& host, std::uint16_t port);

}  // namespace quorvel::relay
