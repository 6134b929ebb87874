#include "quorvel/relay/metrics_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quorvel::relay {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4";

MHD_Result Answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* contentType,
                  const char* allow = nullptr) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result OnRequest(void* owner, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*uploadData*/, std::size_t* /*uploadDataSize*/,
                     void** /*state*/) {
  const auto* server = static_cast<const MetricsServer*>(owner);
  if (std::string_view(url) != "/metrics") return Answer(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
  if (std::string_view(method) != MHD_HTTP_METHOD_GET) {
    return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain", MHD_HTTP_METHOD_GET);
  }
  return Answer(connection, MHD_HTTP_OK, server->Metrics().Render(), kContentType);
}

// A listening socket on host:port, or the reason there is none.
int Listen(const std::string& host, std::uint16_t port, std::string& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    failure = ::gai_strerror(error);
    return -1;
  }
  int fd = -1;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    failure = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

MetricsServer::MetricsServer(const RelayMetrics& metrics, const std::string& host, std::uint16_t port,
                             std::chrono::seconds connectionTimeout, unsigned connectionLimit)
    : metrics_(metrics) {
  const std::string where = "cannot serve metrics on " + host + ":" + std::to_string(port) + ": ";
  std::string failure = "no address";
  const int fd = Listen(host, port, failure);
  if (fd < 0) throw std::runtime_error(where + failure);
  port_ = BoundPort(fd);
  // The daemon owns the socket from here and closes it when it stops.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &OnRequest, this,
                             MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, connectionLimit,
                             MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(connectionTimeout.count()),
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(fd);
    throw std::runtime_error(where + "the HTTP server did not start");
  }
}

MetricsServer::~MetricsServer() { MHD_stop_daemon(daemon_); }

}  // namespace quorvel::relay
