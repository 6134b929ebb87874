// The relay's metrics at GET /metrics and its log as JSON lines, against a real relay on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "full_pipe.h"
#include "process_figures.h"
#include "quorvel/relay/background_log.h"
#include "quorvel/relay/log_line.h"
#include "raw_device.h"
#include "relay_process.h"
#include "slow_clients.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using core::testing::ResidentKiB;

using asio::ip::tcp;
using protocol::DeviceIdentity;

// Filled in by Http. A reply that does not start as HTTP/1.x or lacks the blank line after its
// headers leaves `status` at 0 and both strings empty, yet `closed` is still set, so a test can
// tell a silent close from a connection left open.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  // Holds the status line and the headers, including the line end of the last header, so a search
  // for a whole header line with its CRLF also matches the last one.
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection after it (rather than leaving it open for 5 s)
};

// Reads until the peer closes (or 5 s pass without a byte); `closed` says which.
std::string ReadToEnd(tcp::socket& socket, bool* closed = nullptr) {
  // The limit applies to a single recv, not to the whole read: a peer that sends a byte every few
  // seconds keeps the loop going for as long as it likes.
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      // End of stream and errors such as a reset count as closed. EAGAIN or EWOULDBLOCK here means
      // that the receive timeout ran out with the connection still open.
      if (closed != nullptr) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request on a new connection: the server answers and closes. A server that stops reading a request it
// refuses may reset the connection while it is being written; what it answered before is still read.
HttpAnswer Http(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket = ConnectRemote(io, port);
  std::error_code refused;
  // The error goes into `refused` instead of being thrown, because an early refusal can break the
  // write while its reply is already waiting to be read below.
  asio::write(socket, asio::buffer(request), refused);
  HttpAnswer answer;
  const std::string text = ReadToEnd(socket, &answer.closed);
  const auto end = text.find("\r\n\r\n");
  // The status digits sit at offsets 9 to 11, after the nine characters of "HTTP/1.1 ", so a
  // shorter text has no complete status for stoi to read.
  if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || text.size() < 12) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  // `end` is where the blank line's four bytes "\r\n\r\n" begin. The first two end the last header
  // and stay with the head; the body starts after all four.
  answer.head = text.substr(0, end + 2);
  answer.body = text.substr(end + 4);
  return answer;
}

HttpAnswer Get(std::uint16_t port, const std::string& path) {
  return Http(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// The samples of an exposition by series ("name" or "name{labels}"), after checking every line: HELP and TYPE
// comments, one TYPE per family before its samples, samples of that family only, and numbers for values.
std::map<std::string, double> ParseExposition(const std::string& text) {
  // These patterns accept less than the format itself allows: the types are counter and gauge, and
  // a value is plain decimal. A value printed as 1e+06 or NaN matches none of them and ends in the
  // failure at the bottom of the loop. Inside a label value, a backslash must be followed by a
  // backslash, a quote or an n.
  static const std::string name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
  static const std::string label = "[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\"";
  static const std::regex help("# HELP (" + name + ") \\S.*");
  static const std::regex type("# TYPE (" + name + ") (counter|gauge)");
  static const std::regex sample("(" + name + ")(\\{" + label + "(?:," + label + ")*\\})? (-?[0-9]+(?:\\.[0-9]+)?)");
  std::map<std::string, double> samples;
  std::set<std::string> families;
  std::string family;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    // HELP lines are checked for their form alone; they neither open a family nor have to match
    // the one that follows.
    if (std::regex_match(line, match, help)) continue;
    if (std::regex_match(line, match, type)) {
      family = match[1];
      // The set remembers the families already opened. Together with the check that a sample
      // belongs to the latest TYPE line, it makes sure that the samples of a family stand in one
      // block.
      EXPECT_TRUE(families.insert(family).second) << "a second TYPE line: " << line;
      EXPECT_EQ(family.rfind("quorvel_relay_", 0), 0u) << line;
      // Checks the naming both ways: a counter without the _total ending fails, and so does a
      // gauge that has it.
      EXPECT_EQ(match[2] == "counter", family.ends_with("_total")) << line;
      continue;
    }
    if (std::regex_match(line, match, sample)) {
      EXPECT_EQ(match[1], family) << "a sample outside its family: " << line;
      // The key is the name followed directly by the label text as it was printed, so the same
      // labels in another order would count as a different series. For a sample without labels the
      // second match is empty and the key is the bare name.
      EXPECT_TRUE(samples.emplace(std::string(match[1]) + std::string(match[2]), std::stod(match[3])).second)
          << "a series twice: " << line;
      continue;
    }
    ADD_FAILURE() << "not exposition text: '" << line << "'";
  }
  return samples;
}

// The checks here do not end the test. After a failed scrape the map may be empty, and a caller's
// at() then throws for the missing series.
std::map<std::string, double> Scrape(RelayFixture& relay) {
  HttpAnswer answer = Get(relay.MetricsPort(), "/metrics");
  EXPECT_EQ(answer.status, 200) << answer.head;
  return ParseExposition(answer.body);
}

// Scrapes until `holds` is true of the samples (or 15 s pass); the last samples.
std::map<std::string, double> ScrapeUntil(RelayFixture& relay,
                                          const std::function<bool(std::map<std::string, double>&)>& holds) {
  // Declared outside the lambda so that the last scrape is returned even when time runs out; the
  // caller's exact checks then show which figure was off. The map is passed to `holds` as
  // non-const because the callers use operator[], which reads a missing series as 0 and also adds
  // it to the map with that value.
  std::map<std::string, double> samples;
  WaitUntil([&] {
    samples = Scrape(relay);
    return holds(samples);
  });
  return samples;
}

// Port 0 lets the system pick a free port, which tests then read from MetricsPort. The 1 s request
// limit keeps tests of stalled clients short, and the 50 ms count interval lets the gauge of
// registered devices catch up soon after a device appears.
RelayOptions WithMetrics() {
  RelayOptions options = RelayFixture::Defaults();
  options.metricsEnabled = true;
  options.metricsHost = "127.0.0.1";
  options.metricsPort = 0;
  options.metricsTimeout = std::chrono::seconds(1);
  options.registryCountInterval = std::chrono::milliseconds(50);
  return options;
}

// Bytes that show up a lost, repeated or shifted block. i * 31 alone would repeat every 256 bytes;
// i / 97 breaks that period. With seed 1, byte 0 is 1, while byte 256 is (7936 + 2 + 1) & 0xff =
// 3. Different seeds keep the two directions from being mistaken for each other.
std::string Pattern(std::size_t n, int seed) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 31 + i / 97 + seed) & 0xff);
  return text;
}

// These keys must match the text of the exposition character for character, since ParseExposition
// builds its keys from the name and the labels as printed.
const std::string kToDevice = R"(quorvel_relay_bytes_relayed_total{direction="to_device"})";
const std::string kFromDevice = R"(quorvel_relay_bytes_relayed_total{direction="from_device"})";
const std::string kRefusedVersion = R"(quorvel_relay_refusals_total{reason="unsupported protocol version"})";
const std::string kRefusedTls = R"(quorvel_relay_refusals_total{reason="TLS handshake failed"})";
const std::string kRefusedLate = R"(quorvel_relay_refusals_total{reason="stream not attached in time"})";

TEST(RelayMetricsTest, AScrapeAfterRealTrafficCountsItAndTheGaugesComeBackDown) {
  RelayOptions options = WithMetrics();
  // Long enough for the device to attach the first stream without hurry, and short enough for the
  // second stream's timeout to show up within the 15 s that ScrapeUntil waits.
  options.attachTimeout = std::chrono::seconds(3);
  RelayFixture relay(options);
  ASSERT_NE(relay.MetricsPort(), 0);
  auto before = Scrape(relay);
  EXPECT_EQ(before.at("quorvel_relay_devices_online"), 0);
  // at() throws for a missing series, so this also requires the series to exist with the value 0
  // before anything has been counted.
  EXPECT_EQ(before.at(kToDevice), 0);
  EXPECT_EQ(before.at(kRefusedTls), 0);

  RawDevice device(relay);
  const std::uint16_t port = device.HelloPort();
  // A refusal and a connection that is not TLS at all.
  EXPECT_EQ(Introduce({relay.Host(), relay.Port(), relay.Pin()}, DeviceIdentity::Create(), 2),
            protocol::ProtocolMessage(protocol::Reject{protocol::RejectReason::UnsupportedVersion}));
  asio::io_context io;
  {
    // A plain HTTP request cannot pass for the start of a TLS handshake, so it ends up under the
    // handshake failures. It is one of the three refusals summed up further down.
    tcp::socket junk = ConnectRemote(io, relay.Port());
    asio::write(junk, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
    EXPECT_TRUE(ClosedWithin(junk, std::chrono::seconds(10)));
  }

  // A remote client relays N bytes each way through its stream.
  tcp::socket client = ConnectRemote(io, port);
  auto open = std::get<protocol::OpenStream>(device.ReceiveSkippingPings());
  auto stream = device.Attach(open.token);
  const std::string up = Pattern(100'000, 1), down = Pattern(70'000, 2);
  // Written from a second thread because 100,000 bytes may be more than the buffers along the way
  // hold: a write on this thread could block before the device starts to read. The other direction
  // uses a reader thread for the same reason.
  std::thread writer([&] { asio::write(client, asio::buffer(up)); });
  EXPECT_EQ(device.Read(*stream, up.size()), up);
  writer.join();
  std::string received(down.size(), '\0');
  std::thread reader([&] { asio::read(client, asio::buffer(received.data(), received.size())); });
  device.Write(*stream, down);
  reader.join();
  EXPECT_EQ(received, down);

  // A second remote client whose stream the device never attaches.
  tcp::socket late = ConnectRemote(io, port);
  // The message is taken but its token is dropped, so the attach timeout of 3 s runs out. That one
  // event must show in two places, the attach timeouts and the refusals with the reason
  // kRefusedLate.
  EXPECT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings()));

  // Gauges and counters settle as the relay gets to each event (a refused peer's connection closes after its
  // refusal, the registry is read every few seconds): waited for, then checked exactly.
  auto during = ScrapeUntil(relay, [&](auto& s) {
    // The byte counts are compared with >= so that a count that is too high ends the wait at once
    // and fails the exact check below, instead of using up the 15 s.
    return s[kToDevice] >= up.size() && s[kFromDevice] >= down.size() && s["quorvel_relay_devices_registered"] == 1 &&
           s["quorvel_relay_attach_timeouts_total"] == 1 && s["quorvel_relay_control_connections"] == 1 &&
           s["quorvel_relay_streams_active"] == 1 && s[kRefusedVersion] == 1 && s[kRefusedTls] == 1 &&
           s[kRefusedLate] == 1;
  });
  EXPECT_EQ(during.at(kToDevice), up.size());
  EXPECT_EQ(during.at(kFromDevice), down.size());
  EXPECT_EQ(during.at("quorvel_relay_devices_registered"), 1);
  EXPECT_EQ(during.at("quorvel_relay_devices_online"), 1);
  EXPECT_EQ(during.at("quorvel_relay_control_connections"), 1);
  EXPECT_EQ(during.at("quorvel_relay_streams_active"), 1);
  // Two remote clients connected, but the stream that was not attached does not count as opened.
  EXPECT_EQ(during.at("quorvel_relay_streams_opened_total"), 1);
  EXPECT_EQ(during.at("quorvel_relay_tls_handshake_failures_total"), 1);
  EXPECT_EQ(during.at("quorvel_relay_attach_timeouts_total"), 1);
  EXPECT_EQ(during.at(kRefusedVersion), 1);
  EXPECT_EQ(during.at(kRefusedTls), 1);
  EXPECT_EQ(during.at(kRefusedLate), 1);
  // Every reason has its series; the refusals in them are exactly those the relay counts.
  double refused = 0;
  std::size_t reasons = 0;
  for (const auto& [series, value] : during) {
    if (series.rfind("quorvel_relay_refusals_total{", 0) == 0) refused += value, ++reasons;
  }
  // Reasons that have not occurred must be listed as well, with the value 0, or this count would
  // fall short of kRefusalKinds. The sum of 3 is one refusal each for the version, the handshake
  // and the late stream.
  EXPECT_EQ(reasons, kRefusalKinds);
  EXPECT_EQ(refused, 3);

  // The stream ends at both ends, then the device goes: the gauges come back down, the counters stay.
  client.close();
  late.close();
  stream.reset();
  // The streams are waited for while the control connection is still up, which shows that a
  // stream's end leaves the device online. Only then is the control connection dropped.
  auto streamEnded = ScrapeUntil(relay, [](auto& s) { return s["quorvel_relay_streams_active"] == 0; });
  EXPECT_EQ(streamEnded.at("quorvel_relay_devices_online"), 1);
  device.TakeControl().reset();
  auto after = ScrapeUntil(relay, [](auto& s) {
    return s["quorvel_relay_devices_online"] == 0 && s["quorvel_relay_control_connections"] == 0;
  });
  EXPECT_EQ(after.at("quorvel_relay_devices_online"), 0);
  EXPECT_EQ(after.at("quorvel_relay_control_connections"), 0);
  EXPECT_EQ(after.at("quorvel_relay_streams_active"), 0);
  EXPECT_EQ(after.at("quorvel_relay_streams_opened_total"), 1);
  // Registration outlasts the connection: the device is offline by now and still counted.
  EXPECT_EQ(after.at("quorvel_relay_devices_registered"), 1);
  EXPECT_EQ(after.at(kToDevice), up.size());
  EXPECT_EQ(after.at(kFromDevice), down.size());
}

TEST(RelayMetricsTest, AnswersOnlyGetOfTheMetricsPath) {
  RelayFixture relay(WithMetrics());
  const struct {
    const char* request;
    int status;
    const char* header;  // must be in the answer's head
  } cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, "Content-Type: text/plain; version=0.0.4"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "Content-Type: text/plain; version=0.0.4"},
      {"GET / HTTP/1.0\r\n\r\n", 404, ""},
      {"GET /metrics/x HTTP/1.0\r\n\r\n", 404, ""},
      {"GET /metricsx HTTP/1.0\r\n\r\n", 404, ""},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 405, "Allow: GET"},
      {"DELETE /metrics HTTP/1.0\r\n\r\n", 405, "Allow: GET"},
      {"this is not http\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = Http(relay.MetricsPort(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_NE(answer.head.find(c.header), std::string::npos) << c.request << answer.head;
    // A refusal must not leak figures in its body either, so the metric prefix is searched for in
    // whatever text the error answer carries.
    if (c.status == 200) {
      EXPECT_FALSE(ParseExposition(answer.body).empty());
    } else {
      EXPECT_EQ(answer.body.find("quorvel_relay_"), std::string::npos) << c.request;
    }
  }
  // HEAD: the answer's head alone, with the length its body would have.
  HttpAnswer head = Http(relay.MetricsPort(), "HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Requires a length that does not start with 0, so a HEAD answer cannot pass by announcing an
  // empty body. The first group ties the name to the start of a line.
  static const std::regex length("(^|\r\n)Content-Length: [1-9][0-9]*\r\n");
  EXPECT_TRUE(std::regex_search(head.head, length)) << head.head;
}

// A request line of exactly `length` bytes (without its line end) for GET /metrics.
std::string RequestLineOf(std::size_t length) {
  // The padding goes into the query, so the path stays /metrics and a line within the limit is
  // answered with 200. The fixed parts take 13 + 9 = 22 bytes, so 8192 gives 8170 times 'q'.
  // `length` must be at least 22, or the unsigned subtraction wraps.
  const std::string start = "GET /metrics?", end = " HTTP/1.0";
  return start + std::string(length - start.size() - end.size(), 'q') + end;
}

// `count` header lines of `lineLength` bytes each, line ends included.
std::string HeadersOf(int count, std::size_t lineLength) {
  // "X-Pad: " and the line end take 7 + 2 = 9 bytes, so a line of 128 bytes carries 119 times 'v'.
  // `lineLength` must not be less than 9.
  const std::string line = "X-Pad: " + std::string(lineLength - 9, 'v') + "\r\n";
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line;
  return lines;
}

TEST(RelayMetricsTest, OversizedAndMalformedRequestsAreRefusedAndClosed) {
  RelayFixture relay(WithMetrics());
  // Both size limits are pinned to the byte. 64 header lines of 128 bytes make 8192 and pass; 63
  // of them and one of 129 make 8193 and get 431. Neither the request line's own end nor the blank
  // line after the headers counts. The rows with 100 and 101 headers come to about 1600 bytes, so
  // there the number of headers decides, not their size.
  constexpr std::size_t kKiB8 = 8 * 1024;
  const std::string get = "GET /metrics HTTP/1.0\r\n";
  // Expected are 414 for the request line's length, 431 for the headers' size or number, 505 for
  // the version and 400 for bad syntax. The row with the NUL passes its length of 27 explicitly,
  // because a string built from the bare literal would stop after "GET /metrics".
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {.name = "request line at the limit", .request = RequestLineOf(kKiB8) + "\r\n\r\n", .status = 200},
      {.name = "request line a byte over", .request = RequestLineOf(kKiB8 + 1) + "\r\n\r\n", .status = 414},
      {.name = "request line of a megabyte",
       .request = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.0\r\n\r\n",
       .status = 414},
      {.name = "header block at the limit", .request = get + HeadersOf(64, 128) + "\r\n", .status = 200},
      {.name = "header block a byte over",
       .request = get + HeadersOf(63, 128) + HeadersOf(1, 129) + "\r\n",
       .status = 431},
      {.name = "one header of a megabyte",
       .request = get + "X-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       .status = 431},
      {.name = "a hundred headers", .request = get + HeadersOf(100, 16) + "\r\n", .status = 200},
      {.name = "a hundred and one headers", .request = get + HeadersOf(101, 16) + "\r\n", .status = 431},
      {.name = "not HTTP", .request = "this is not http\r\n\r\n", .status = 400},
      {.name = "no version", .request = "GET /metrics\r\n\r\n", .status = 400},
      {.name = "two spaces", .request = "GET  /metrics HTTP/1.0\r\n\r\n", .status = 400},
      {.name = "version in lower case", .request = "GET /metrics http/1.0\r\n\r\n", .status = 400},
      {.name = "target not a path", .request = "GET metrics HTTP/1.0\r\n\r\n", .status = 400},
      {.name = "NUL in the target", .request = std::string("GET /metrics\0x HTTP/1.0\r\n\r\n", 27), .status = 400},
      {.name = "header without a colon", .request = get + "Host 127.0.0.1\r\n\r\n", .status = 400},
      {.name = "space before the colon", .request = get + "Host : 127.0.0.1\r\n\r\n", .status = 400},
      {.name = "empty header name", .request = get + ": x\r\n\r\n", .status = 400},
      {.name = "folded header", .request = get + "X-A: a\r\n b\r\n\r\n", .status = 400},
      {.name = "bare CR in a header", .request = get + "X-A: a\rb\r\n\r\n", .status = 400},
      {.name = "HTTP/2", .request = "GET /metrics HTTP/2.0\r\n\r\n", .status = 505},
      {.name = "bare LF line ends", .request = "GET /metrics HTTP/1.0\nHost: 127.0.0.1\n\n", .status = 200},
      {.name = "absolute target",
       .request = "GET http://127.0.0.1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       .status = 200},
      {.name = "a query", .request = "GET /metrics?x=1 HTTP/1.0\r\n\r\n", .status = 200},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = Http(relay.MetricsPort(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.head;
    // Holds for successful answers too, even for the HTTP/1.1 row that does not ask for a close,
    // although that version keeps connections open by default.
    EXPECT_TRUE(answer.closed) << c.name;
    EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << c.name << "\n" << answer.head;
    if (c.status == 200) {
      EXPECT_FALSE(ParseExposition(answer.body).empty()) << c.name;
    } else {
      EXPECT_EQ(answer.body.find("quorvel_relay_"), std::string::npos) << c.name;
    }
  }
}

TEST(RelayMetricsTest, ASlowlorisCrowdHoldsUpNoScrapeAndIsClosedAtTheTimeLimit) {
  RelayOptions options = WithMetrics();
  // Twice the usual limit, to leave time for the scrape and the StillOpen check before the first
  // of the crowd is closed.
  options.metricsTimeout = std::chrono::seconds(2);
  RelayFixture relay(options);
  SlowClients crowd(relay.MetricsPort(), 16, std::chrono::milliseconds(100));
  // Answered while the whole crowd is still there.
  HttpAnswer answer = Get(relay.MetricsPort(), "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(crowd.StillOpen(), crowd.Count());
  EXPECT_FALSE(ParseExposition(answer.body).empty());
  // However busily they dribble, the time limit is for the whole request.
  ASSERT_TRUE(crowd.AllClosedWithin(options.metricsTimeout + std::chrono::seconds(2)));
  // With the limit of 2 s, a connection must last between 1.9 s and 3 s. If incoming bytes
  // restarted the clock, the crowd would outlast the upper bound; if slow clients were dropped
  // early, the lower bound would fail.
  EXPECT_GE(crowd.ShortestKept(), options.metricsTimeout - std::chrono::milliseconds(100));
  EXPECT_LE(crowd.LongestKept(), options.metricsTimeout + std::chrono::seconds(1));
  EXPECT_EQ(Get(relay.MetricsPort(), "/metrics").status, 200);
}

TEST(RelayMetricsTest, MetricsConnectionsBeyondTheLimitAreClosedAtOnce) {
  RelayOptions options = WithMetrics();
  options.metricsConnectionLimit = 4;
  // Far longer than the waits for a close below, so a slot that becomes free or a connection that
  // closes early cannot be the work of the time limit.
  options.metricsTimeout = std::chrono::seconds(10);
  RelayFixture relay(options);
  asio::io_context io;
  std::vector<tcp::socket> holders;
  // Connecting is enough to take up a slot; none of the holders has sent anything yet.
  for (unsigned i = 0; i < options.metricsConnectionLimit; ++i) {
    holders.push_back(ConnectRemote(io, relay.MetricsPort()));
  }
  // The blank line is held back, so this request stays unfinished while the limit is tested.
  // Sending it at the end proves that the refusals did not disturb a connection already admitted.
  asio::write(holders.front(), asio::buffer(std::string("GET /metrics HTTP/1.0\r\n")));
  tcp::socket extra = ConnectRemote(io, relay.MetricsPort());
  EXPECT_TRUE(ClosedWithin(extra, std::chrono::seconds(2)));
  // Status 0 means that the connection was closed without an answer, not refused with an HTTP
  // error.
  EXPECT_EQ(Get(relay.MetricsPort(), "/metrics").status, 0);
  // Once one goes, there is room again; the others are still served.
  holders.pop_back();
  // Tried repeatedly because the relay needs a moment to notice that the holder has gone; until
  // then a scrape is itself one too many.
  EXPECT_TRUE(WaitUntil([&] { return Get(relay.MetricsPort(), "/metrics").status == 200; }));
  asio::write(holders.front(), asio::buffer(std::string("\r\n")));
  EXPECT_EQ(ReadToEnd(holders.front()).substr(0, 12), "HTTP/1.1 200");
}

TEST(RelayMetricsTest, AScrapeThatNeverSendsItsRequestIsClosedWhileDevicesAreServed) {
  RelayFixture relay(WithMetrics());
  asio::io_context io;
  tcp::socket silent = ConnectRemote(io, relay.MetricsPort());
  tcp::socket halfway = ConnectRemote(io, relay.MetricsPort());
  asio::write(halfway, asio::buffer(std::string("GET /metr")));
  // Meanwhile devices come online and other scrapes are answered.
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(
      Introduce({relay.Host(), relay.Port(), relay.Pin()}, DeviceIdentity::Create())));
  EXPECT_EQ(Get(relay.MetricsPort(), "/metrics").status, 200);
  // The time limit (1 s here) closes both without an answer.
  EXPECT_EQ(ReadToEnd(silent), "");
  EXPECT_EQ(ReadToEnd(halfway).find("200"), std::string::npos);
  // ReadToEnd also returns after 5 s of silence on an open connection, and without its second
  // argument it does not say which happened. These two checks make sure of the close.
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(1)));
  EXPECT_TRUE(ClosedWithin(halfway, std::chrono::seconds(1)));
}

// Counts the entries of /proc/self/fd, so it works on Linux. The directory opened for the listing
// is counted too, but equally in each call, so it cancels out in a difference. As the fixture's
// relay runs in this process, both ends of a local connection are seen.
std::size_t OpenDescriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

TEST(RelayMetricsTest, AFloodOfSilentScrapersHoldsNoMoreThanTheLimitAndTheStopWaitsOnlyTheTimeLimit) {
  RelayOptions options = WithMetrics();
  options.metricsConnectionLimit = 4;
  // Held by pointer so that the test can destroy the relay midway and measure how long that takes.
  auto relay = std::make_unique<RelayFixture>(options);
  const std::uint16_t metricsPort = relay->MetricsPort();
  asio::io_context io;
  tcp::socket(io).open(tcp::v4());  // the context's own descriptors come with its first socket
  const std::size_t before = OpenDescriptors();
  std::vector<tcp::socket> flood;
  // More than the limit, yet few enough for the listen backlog to take them without a retried connect.
  for (int i = 0; i < 10; ++i) flood.push_back(ConnectRemote(io, metricsPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This process holds the client ends; the server's accepted ends are what is left over: those being served (the
  // others were closed as they came).
  EXPECT_LE(OpenDescriptors() - before - flood.size(), options.metricsConnectionLimit);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(
      Introduce({relay->Host(), relay->Port(), relay->Pin()}, DeviceIdentity::Create())));
  // Once the flood goes, scrapes are answered again at once: as soon as the relay has seen the closes, well inside
  // the time limit that would free the slots anyway (a scrape that comes before it has is refused as part of the
  // flood).
  flood.clear();
  const auto halfTheTimeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(options.metricsTimeout) / 2;
  EXPECT_TRUE(WaitUntil([&] { return Get(metricsPort, "/metrics").status == 200; }, halfTheTimeLimit));

  // Fills the slots again with fresh, silent connections, so that the stop meets connections whose
  // time has hardly begun.
  for (int i = 0; i < 4; ++i) flood.push_back(ConnectRemote(io, metricsPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopping = std::chrono::steady_clock::now();
  // The destructor calls Stop, which joins the thread that runs until the server reports itself
  // drained. The time measured therefore includes waiting for the silent connections, and must
  // stay under 1 + 2 = 3 s.
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, options.metricsTimeout + std::chrono::seconds(2));
  for (tcp::socket& silent : flood) EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(1)));
}

TEST(RelayMetricsTest, MetricsAreOffUnlessAsked) {
  RelayFixture relay;
  EXPECT_EQ(relay.MetricsPort(), 0);
}

// Standard error of a relay process, in a file.
class LogFile {
 public:
  // O_CLOEXEC keeps this descriptor from being carried over an exec under its own number.
  LogFile() : path_(dir_.Path() / "stderr.log"), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {}
  ~LogFile() { ::close(fd_); }
  // Lent out, not handed over: the destructor closes it, so the tests declare the LogFile before
  // the RelayProcess that writes to it.
  int Fd() const { return fd_; }
  // Opens the file anew by its path, so it gives what has been written so far, also while the
  // process is still running.
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path StateDir() const { return dir_.Path() / "state"; }

 private:
  // The order of these members matters: the path is built from the directory and the descriptor is
  // opened from the path. On the way out the descriptor is closed first and the directory goes
  // last.
  core::testing::TemporaryDirectory dir_;
  std::filesystem::path path_;
  int fd_;
};

TEST(RelayMetricsTest, AMetricsPortThatIsTakenEndsTheStartWithAClearError) {
  asio::io_context io;
  // Stays open until the end of the test, so the port is still taken when the relay tries to bind
  // it.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string where = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  LogFile log;
  RelayProcess relay(log.StateDir(), {"--metrics", where}, log.Fd());
  EXPECT_FALSE(relay.ReadStartup());  // no pin and no listening address: it never served devices
  // Waiting for the exit comes before reading the log, so the error message is complete by then.
  // The system's own reason after the colon is not checked.
  EXPECT_EQ(relay.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(log.Text().find("cannot serve metrics on " + where + ": "), std::string::npos) << log.Text();
}

TEST(RelayMetricsTest, TheProcessServesMetricsWhereItIsTold) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Bound to port 0 to learn a free port, then closed at the end of the block so that the relay
    // can bind it.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  LogFile log;
  RelayProcess relay(log.StateDir(), {"--metrics", "127.0.0.1:" + std::to_string(port)}, log.Fd());
  ASSERT_TRUE(relay.ReadStartup()) << log.Text();
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(
      Introduce({"127.0.0.1", relay.Port(), relay.Pin()}, DeviceIdentity::Create())));
  HttpAnswer answer = Get(port, "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(ParseExposition(answer.body).count("quorvel_relay_streams_opened_total"), 1u);
}

TEST(RelayMetricsTest, ARequestHeadWithoutEndIsCutOffBeforeTheRelayHoldsIt) {
  const int port = core::testing::FreeLoopbackPort();
  LogFile log;
  RelayProcess relay(log.StateDir(), {"--metrics", "127.0.0.1:" + std::to_string(port)}, log.Fd());
  ASSERT_TRUE(relay.ReadStartup()) << log.Text();
  ASSERT_EQ(Get(static_cast<std::uint16_t>(port), "/metrics").status, 200);
  // Measured after a first successful scrape, so that what the relay allocates to serve one is
  // already in the baseline. A separate process is needed here, as the test's own large buffers
  // would otherwise blur the figure.
  const long before = ResidentKiB(relay.Pid());
  // Three ways for a head to go on without end: one long request line, one long header, and many
  // short headers. Each has to be stopped while it is still arriving, as the end that would
  // complete it does not come.
  const struct {
    const char* name;
    std::string start;
    std::string filler;  // sent over and over
  } cases[] = {
      {.name = "request line", .start = "GET /", .filler = "a"},
      {.name = "header line", .start = "GET /metrics HTTP/1.1\r\nX-Long: ", .filler = "a"},
      {.name = "header lines", .start = "GET /metrics HTTP/1.1\r\n", .filler = "X-Many: a\r\n"},
  };
  constexpr std::size_t kOffered = std::size_t{128} << 20;
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket socket = ConnectRemote(io, static_cast<std::uint16_t>(port));
    // If the relay stopped reading but kept the connection open, send would block for good. The
    // timeout turns that into EAGAIN, which does not count as a refusal and fails the case.
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Built from whole fillers, so that repeated chunks join cleanly at line ends: the 11 bytes of
    // "X-Many: a\r\n" are added 5958 times, which makes 65,538 bytes.
    std::string fillers;
    while (fillers.size() < 64 * 1024) fillers += c.filler;
    std::string chunk = c.start + fillers;
    std::size_t sent = 0, offset = 0;
    bool refused = false;
    while (sent < kOffered) {
      // MSG_NOSIGNAL makes a closed connection show up as EPIPE; without it SIGPIPE would end the
      // test process. A send may take part of the chunk, hence `offset`.
      const ssize_t n = ::send(socket.native_handle(), chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) {
        refused = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      sent += static_cast<std::size_t>(n);
      offset += static_cast<std::size_t>(n);
      // The start of the request goes out once; from then on the chunk is filler alone, so the
      // head continues instead of beginning again.
      if (offset == chunk.size()) chunk = fillers, offset = 0;
    }
    // What the kernel buffers on both sides is all that was taken before the relay closed the connection.
    EXPECT_TRUE(refused) << c.name << ": " << sent << " bytes sent, " << std::strerror(errno);
    EXPECT_LT(sent, kOffered / 2) << c.name;
  }
  // The bound is 16 MiB in KiB and covers the growth over the three cases together, so a relay
  // that stored what it was offered would soon exceed it.
  EXPECT_LT(ResidentKiB(relay.Pid()) - before, 16 * 1024) << "KiB more than before";
  EXPECT_EQ(Get(static_cast<std::uint16_t>(port), "/metrics").status, 200);
}

TEST(RelayMetricsTest, ASigtermDuringASlowlorisEndsTheRelayWithinTheTimeLimit) {
  const int port = core::testing::FreeLoopbackPort();
  // Used twice: as the relay's time limit for a request and as the time allowed for its exit. The
  // crowd connects before the signal, so its time runs out before 5 s have passed since the
  // signal.
  const auto limit = std::chrono::seconds(5);
  LogFile log;
  RelayProcess relay(
      log.StateDir(),
      {"--metrics", "127.0.0.1:" + std::to_string(port), "--metrics-timeout-s", std::to_string(limit.count())},
      log.Fd());
  ASSERT_TRUE(relay.ReadStartup()) << log.Text();
  SlowClients crowd(static_cast<std::uint16_t>(port), 16, std::chrono::milliseconds(100));
  ASSERT_EQ(Get(static_cast<std::uint16_t>(port), "/metrics").status, 200);
  // The signal has to arrive while the whole crowd is connected; otherwise a quick exit would
  // prove nothing.
  ASSERT_EQ(crowd.StillOpen(), crowd.Count());
  ::kill(relay.Pid(), SIGTERM);
  EXPECT_EQ(relay.WaitExit(limit), 0) << log.Text();
  EXPECT_TRUE(crowd.AllClosedWithin(std::chrono::seconds(1)));
}

TEST(RelayMetricsTest, JsonLogLinesCarryTimeEventAndDeviceButNoSecret) {
  LogFile log;
  DeviceIdentity device = DeviceIdentity::Create();
  {
    RelayProcess relay(log.StateDir(), {"--log-format", "json"}, log.Fd());
    ASSERT_TRUE(relay.ReadStartup());
    const core::RelayEndpoint endpoint{"127.0.0.1", relay.Port(), relay.Pin()};
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, device)));
    // The same device id with another secret. The real device has to be introduced first, so that
    // the relay has something for the impostor to conflict with.
    DeviceIdentity impostor(device.Id(), protocol::SecureRandomBytes(32));
    EXPECT_EQ(Introduce(endpoint, impostor),
              protocol::ProtocolMessage(protocol::Reject{protocol::RejectReason::IdentityConflict}));
    relay.Kill(SIGTERM);
    EXPECT_EQ(relay.WaitExit(std::chrono::seconds(10)), 0);
    // Searches for the secrets in hexadecimal, the real one and the one refused, once the process
    // has ended and its log is complete.
    for (const auto& secret : {device.Secret(), impostor.Secret()}) {
      EXPECT_EQ(log.Text().find(protocol::ToHex(secret)), std::string::npos);
    }
  }
  const std::string text = log.Text();
  const std::string id = device.Id().ToString();
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, nlohmann::json> byEvent;
  static const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  while (std::getline(lines, line)) {
    // With exceptions turned off, a bad line gives a discarded value, which is not an object, so
    // the assertion below can print the line itself.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    // operator[] on this non-const object adds null for a missing key, so an absent field fails
    // is_string instead of breaking off the test.
    ASSERT_TRUE(entry["time"].is_string() && entry["event"].is_string() && entry["message"].is_string()) << line;
    EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(), utc)) << line;
    // emplace keeps the first entry of an event and ignores later ones, so the checks below look
    // at the first line of each kind.
    byEvent.emplace(entry["event"].get<std::string>(), entry);
  }
  ASSERT_TRUE(byEvent.contains("device-online")) << text;
  ASSERT_TRUE(byEvent.contains("device-offline")) << text;
  ASSERT_TRUE(byEvent.contains("refused")) << text;
  EXPECT_EQ(byEvent["device-online"]["device"], id);
  EXPECT_TRUE(byEvent["device-online"]["port"].is_number()) << byEvent["device-online"];
  EXPECT_EQ(byEvent["device-offline"]["device"], id);
  // The refused line carries the id the impostor claimed, which is the real device's.
  EXPECT_EQ(byEvent["refused"]["device"], id);
  EXPECT_EQ(byEvent["refused"]["reason"], "identity conflict");
  EXPECT_EQ(byEvent["refused"]["address"], "127.0.0.1");
}

TEST(LogLineTest, JsonLinesParseBackToWhatWasWritten) {
  // One message for each kind of character that JSON has to escape or pass through. The one with a
  // NUL gives its length, 7, so that the string does not end at the NUL.
  const std::string messages[] = {
      "plain",  "quote \" and backslash \\", "line\nbreak\tand tab", std::string("nul \0 x", 7), "\x01\x1f control",
      "ünïcödé"};
  for (const std::string& message : messages) {
    std::ostringstream out;
    // The third value in a field marks it as a number: "3" must come out as 3, without quotes. The
    // field named empty must be left out of the line altogether.
    WriteLogLine(out, LogFormat::Json, "refused", "00ff", message,
                 {{"count", "3", true}, {"address", "::1"}, {"empty", ""}});
    const std::string line = out.str();
    // The first line feed must be the last character, so a line break inside a message has been
    // escaped and one entry stays on one line.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    nlohmann::json entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["message"], message);
    EXPECT_EQ(entry["event"], "refused");
    EXPECT_EQ(entry["device"], "00ff");
    EXPECT_EQ(entry["count"], 3);
    EXPECT_EQ(entry["address"], "::1");
    EXPECT_FALSE(entry.contains("empty"));
  }
  std::ostringstream text;
  // The text format prints the time and the message alone; the event, the device and the count are
  // passed in but must not appear, as the pattern has to match the whole line.
  WriteLogLine(text, LogFormat::Text, "refused", "00ff", "refused 10.0.0.1: identity conflict", {{"count", "3", true}});
  static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ refused 10\.0\.0\.1: identity conflict\n)");
  EXPECT_TRUE(std::regex_match(text.str(), line)) << text.str();
}

TEST(LogLineTest, TheNoteOfDroppedLinesIsAJsonLineToo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A full pipe: the log's writer waits, and its small queue overflows.
  const std::size_t filler = FillPipe(fds);
  std::string text;
  std::thread reader;
  {
    // 40 JSON lines of more than 50 bytes each come to over 2000, far beyond 512, and nobody reads
    // the pipe yet. That is why lines must have been dropped by the time Dropped is checked.
    BackgroundLog log(fds[1], 512, LogFormat::Json);
    for (int i = 0; i < 40; ++i) WriteLogLine(log.Stream(), LogFormat::Json, "test", {}, "line " + std::to_string(i));
    EXPECT_GT(log.Dropped(), 0u);
    // Started after the check of the dropped lines, since reading frees the pipe and lets the
    // writer go on. It runs until the write end is closed.
    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
      }
    });
    // Gives the writer time to work off its queue, so that the next line finds room instead of
    // being dropped in turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteLogLine(log.Stream(), LogFormat::Json, "test", {}, "after");
  }
  ::close(fds[1]);
  // The log is destroyed first, then the write end is closed, and then the reader sees the end of
  // the pipe and can be joined. With the write end still open the join would hang. `text` belongs
  // to the reader until this point.
  reader.join();
  ::close(fds[0]);
  // Guards the substr below, which throws if the text is shorter than the filler.
  ASSERT_GE(text.size(), filler);
  std::istringstream lines(text.substr(filler));
  std::string line;
  int notes = 0;
  while (std::getline(lines, line)) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    EXPECT_TRUE(entry["time"].is_string()) << line;
    if (entry["event"] == "log-dropped") {
      ++notes;
      EXPECT_GT(entry["count"].get<int>(), 0) << line;
    }
  }
  // One note covers the whole run of dropped lines and gives their number; a note for each lost
  // line would fail here.
  EXPECT_EQ(notes, 1) << text.substr(filler);
}

}  // namespace
}  // namespace quorvel::relay::testing
