// ./dev test runs the tests in a network namespace of their own whose only interface is the loopback one, where
// the system allows it: there, a test that tries an address beyond loopback by mistake fails at once, with the
// network unreachable, instead of reaching out; loopback works as ever. Elsewhere these tests are skipped, unless
// ./dev said that it isolated them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvel::core {
namespace {

// Set by ./dev where it runs the tests with only loopback.
constexpr const char* kLoopbackOnlyVariable = "QUORVEL_LOOPBACK_ONLY";

// The interfaces of this process's network namespace, separated by spaces. (/sys/class/net is no help: it shows
// the namespace that mounted it.)
std::string Interfaces() {
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return {};
  std::string names;
  for (const struct if_nameindex* i = interfaces; i->if_name != nullptr; ++i) {
    names += (names.empty() ? "" : " ") + std::string(i->if_name);
  }
  ::if_freenameindex(interfaces);
  return names;
}

// A bound on a connect that, outside such a namespace, could wait for an answer.
constexpr timeval kConnectBound{.tv_sec = 5, .tv_usec = 0};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address Parse(const char* host, int port) {
  Address address;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage); ::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
             ::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

// 0 when a TCP connection to `host`:`port` was made, else the error of the attempt.
int ConnectError(const char* host, int port) {
  const Address address = Parse(host, port);
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kConnectBound, sizeof kConnectBound);
  const int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// A listener on `host`, port chosen by the system; returns its port, or 0.
int Listen(const char* host, int& fd) {
  Address address = Parse(host, 0);
  auto* raw = reinterpret_cast<sockaddr*>(&address.storage);
  fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, raw, address.length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, raw, &address.length) != 0) {
    return 0;
  }
  const auto& in = address.storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port
                                                        : reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port;
  return ntohs(in);
}

class LoopbackOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string interfaces = Interfaces();
    if (interfaces == "lo") return;
    if (std::getenv(kLoopbackOnlyVariable) != nullptr) {
      FAIL() << kLoopbackOnlyVariable << " says that only loopback is here, but the interfaces are: " << interfaces;
    }
    GTEST_SKIP() << "not in a network namespace of its own (./dev test makes one where it can)";
  }
};

TEST_F(LoopbackOnlyTest, AnAddressBeyondLoopbackIsUnreachableAtOnce) {
  struct Case {
    const char* name;
    const char* host;
  };
  for (const Case& c :
       {Case{.name = "documentation IPv4", .host = "192.0.2.1"}, Case{.name = "public IPv4", .host = "1.1.1.1"},
        Case{.name = "documentation IPv6", .host = "2001:db8::1"}}) {
    SCOPED_TRACE(c.name);
    const int error = ConnectError(c.host, 443);
    EXPECT_EQ(error, ENETUNREACH) << std::strerror(error);
  }
}

TEST_F(LoopbackOnlyTest, ANameIsNotResolvedBeyondTheHostsFile) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo("example.com", "443", &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  EXPECT_NE(status, 0) << "example.com was resolved";
}

TEST_F(LoopbackOnlyTest, LoopbackWorksAsEver) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    int listener = -1;
    const int port = Listen(host, listener);
    ASSERT_NE(port, 0) << std::strerror(errno);
    EXPECT_EQ(ConnectError(host, port), 0);
    ::close(listener);
  }
}

}  // namespace
}  // namespace quorvel::core
