// The update client against a real HTTP server on 127.0.0.1 that the test scripts response by response.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "catch_all_proxy.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/localizer.h"
#include "quorvel/core/services/update_client.h"
#include "scripted_http_server.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using protocol::OperationCancelled;
using protocol::TimeoutError;
using testing::CatchAllProxy;
using testing::ReadText;
using testing::ScriptedHttpServer;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// Whatever proxy the environment names, these requests go straight to 127.0.0.1 (set before any thread runs).
const bool kNoProxy = [] {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The value carries nothing: initialising this namespace-scope constant is what makes the two
  // setenv calls run before main. Both spellings are set, so a reader of either one finds the
  // exemption.
  return true;
}();

// The version that counts as running. The manifest cases below are chosen around it: 1.4.1 is
// newer, 1.4.0 equal and 1.3.9 older, so a change here shifts their expected results.
const Version kAppVersion(1, 4);

// A release whose checksum fits no body: for requests that must fail before the body is checked.
ReleaseInfo ReleaseAt(std::string url, std::int64_t size = 1000, std::string checksum = std::string(64, '0')) {
  // The notes stay empty and the version is fixed at 2.0; a test that compares whole records has
  // to set both itself.
  ReleaseInfo release;
  release.version = "2.0";
  release.url = std::move(url);
  release.size = size;
  release.checksum = std::move(checksum);
  return release;
}

// Writes two digits per digest byte, high half first: 0xAB becomes "AB" or "ab". The 32 bytes of a
// SHA-256 digest make 64 characters, the length of ReleaseAt's default checksum.
std::string Sha256Hex(std::string_view data, bool upperCase) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// Bytes that are not all alike, so a shifted or repeated piece would change the digest.
std::string ReleaseBody(std::size_t size) {
  // The seed is fixed, so the same size gives the same bytes on each call, and a shorter body is a
  // prefix of a longer one.
  std::string body(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : body) {
    // Unsigned arithmetic, so the product wraps modulo 2^32 instead of overflowing.
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // eight bits come round again after at most 256 steps, which could hide a piece shifted by
    // that much.
    c = static_cast<char>(state >> 24);
  }
  return body;
}

// The version and url are pasted in unescaped, so they must not contain quotes or backslashes. The
// size 1234 and the checksum "AB12" are repeated as expected values in
// ReadsEveryFieldOfTheManifest. "AB12" is no full SHA-256 text, yet such a manifest is offered:
// fetching asks that a checksum be there, and the download is what compares it.
std::string Manifest(std::string_view version, std::string_view url = "https://example.invalid/quorvel-2.0.apk") {
  return R"({"version": ")" + std::string(version) +
         R"(", "notes": {"en": ["Faster start"], "es": ["Arranque más rápido"]},
             "url": ")" +
         std::string(url) + R"(", "size": 1234, "checksum": "AB12"})";
}

// GoogleTest builds a new fixture for each test, so each starts with an empty request list and an
// empty directory. Assertions on exact request counts and on an empty directory rely on that.
class UpdateClientTest : public ::testing::Test {
 protected:
  // The base address ends in a slash and the client appends its platform name to it, which is why
  // the tests register their manifests at /manifests/linux-test.
  UpdateClient Client() const { return UpdateClient("linux-test", kAppVersion, server.Url("/manifests/")); }

  // A release of `body` served at /files/<name>.
  ReleaseInfo ServeRelease(const std::string& name, const std::string& body, ScriptedHttpServer::Respond respond) {
    // Size and checksum are computed from `body`, whatever `respond` really sends. Tests use that
    // gap to serve a redirect, an error or other bytes under a record that describes `body`. The
    // checksum is in upper case; one download test replaces it with lower case, so both forms are
    // covered.
    server.Route("/files/" + name, std::move(respond));
    return ReleaseAt(server.Url("/files/" + name), static_cast<std::int64_t>(body.size()), Sha256Hex(body, true));
  }

  ScriptedHttpServer server;
  TemporaryDirectory directory;
};

// --- FetchRelease ------------------------------------------------------------------------------------------

TEST_F(UpdateClientTest, OffersOnlyAPublishedReleaseNewerThanTheRunningOne) {
  struct Case {
    const char* name;
    ScriptedHttpServer::Respond respond;
    bool offered;
  };
  // The rejected cases are built to have one reason each. The 404 and 500 answers carry a
  // well-formed manifest for 9.0, so the status alone must rule them out, and the cut-off JSON
  // also names 9.0 before it breaks off.
  const Case cases[] = {
      {"newer", ScriptedHttpServer::Body(200, Manifest("1.4.1")), true},
      {"newer with names in other letter case",
       ScriptedHttpServer::Body(
           200, R"({"VERSION": "2.0", "Url": "https://example.invalid/a.apk", "SIZE": 10, "CHECKSUM": "AB"})"),
       true},
      {"newer without a checksum: nothing to verify it by",
       ScriptedHttpServer::Body(200, R"({"version": "2.0", "url": "https://example.invalid/a.apk", "size": 10})"),
       false},
      {"newer without a size: nothing to bound the download by",
       ScriptedHttpServer::Body(200, R"({"version": "2.0", "url": "https://example.invalid/a.apk", "checksum": "AB"})"),
       false},
      {"equal", ScriptedHttpServer::Body(200, Manifest("1.4")), false},
      {"equal with a trailing zero", ScriptedHttpServer::Body(200, Manifest("1.4.0")), false},
      {"older", ScriptedHttpServer::Body(200, Manifest("1.3.9")), false},
      {"unparsable version", ScriptedHttpServer::Body(200, Manifest("two")), false},
      {"not JSON", ScriptedHttpServer::Body(200, R"({"version": "9.0", )"), false},
      {"JSON of another shape", ScriptedHttpServer::Body(200, R"({"version": 9, "size": "big"})"), false},
      {"JSON null", ScriptedHttpServer::Body(200, "null"), false},
      {"empty body", ScriptedHttpServer::Body(200, ""), false},
      {"404", ScriptedHttpServer::Body(404, Manifest("9.0")), false},
      {"500", ScriptedHttpServer::Body(500, Manifest("9.0")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again replaces the answer of the case before, so one server serves
    // the whole table.
    server.Route("/manifests/linux-test", c.respond);
    const std::optional<ReleaseInfo> release = Client().FetchRelease();
    EXPECT_EQ(release.has_value(), c.offered);
  }
  // The server outlives the loop, so its list holds the requests of all cases. One per case means
  // that an error answer such as the 500 is not retried.
  EXPECT_EQ(server.RequestedPaths().size(), std::size(cases));
}

TEST_F(UpdateClientTest, ReadsEveryFieldOfTheManifest) {
  server.Route("/manifests/linux-test", ScriptedHttpServer::Body(200, Manifest("2.0.1")));
  const std::optional<ReleaseInfo> release = Client().FetchRelease();
  ASSERT_TRUE(release);
  // ReleaseAt fills in version 2.0 and no notes, so both are overwritten before the records are
  // compared as a whole.
  ReleaseInfo expected = ReleaseAt("https://example.invalid/quorvel-2.0.apk", 1234, "AB12");
  expected.version = "2.0.1";
  expected.notes = {{"en", {"Faster start"}}, {"es", {"Arranque más rápido"}}};
  EXPECT_EQ(*release, expected);
  // A structured binding must give exactly as many names as the type has elements. A field added
  // to ReleaseInfo therefore stops this line from compiling until the test is brought up to date.
  const auto& [version, notes, url, size, checksum] = *release;
  EXPECT_EQ(version, "2.0.1");
  EXPECT_EQ(size, 1234);
}

TEST_F(UpdateClientTest, FollowsARedirectToTheManifest) {
  server.Route("/manifests/linux-test", ScriptedHttpServer::Redirect("/moved/manifest.json"));
  server.Route("/moved/manifest.json", ScriptedHttpServer::Body(200, Manifest("3.0")));
  const std::optional<ReleaseInfo> release = Client().FetchRelease();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "3.0");
}

TEST_F(UpdateClientTest, NoServerMeansNoUpdate) {
  std::string address;
  {
    // The inner block ends the server before the fetch, so the address keeps the port of a
    // listener that has gone. The address has to be copied out while the server still exists.
    ScriptedHttpServer gone;
    address = gone.Url("/manifests/");
  }
  EXPECT_FALSE(UpdateClient("linux-test", kAppVersion, address).FetchRelease());
}

// A build without an update address asks nobody: no request, no name looked up. The proxy that every request
// for another address goes to shows that it would have caught one.
TEST_F(UpdateClientTest, AClientWithoutAnAddressAsksNobody) {
  const CatchAllProxy proxy(server);
  const UpdateClient none("linux-test", kAppVersion, "");
  EXPECT_FALSE(none.HasAddress());
  EXPECT_FALSE(none.FetchRelease());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server.RequestedPaths().empty()) << server.RequestedPaths().front();

  const UpdateClient elsewhere("linux-test", kAppVersion, "http://updates.example.invalid/");
  EXPECT_TRUE(elsewhere.HasAddress());
  EXPECT_FALSE(elsewhere.FetchRelease());
  // The entry is a full address rather than a path because the request came through the proxy. It
  // also shows that the platform name is joined directly to the base address.
  EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"http://updates.example.invalid/linux-test"});
}

// The update server a build names, if it names one, is a real one: a placeholder under a name kept for examples
// would be looked up at every start and answered by nobody.
TEST(BuiltInUpdateAddressTest, IsNoneOrAServerOutsideTheNamesKeptForExamples) {
  const std::string address = UpdateClient::DefaultManifestBaseAddress();
  // An empty address is a valid build setting, so the test passes here without looking at a host.
  if (address.empty()) return;  // no update checks at all
  const std::size_t start = address.find("://");
  ASSERT_NE(start, std::string::npos) << address;
  std::string host = address.substr(start + 3, address.find_first_of(":/?#", start + 3) - start - 3);
  // Host names ignore letter case while ends_with does not, hence the lowering. The lambda takes
  // an unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view kept : {".example", ".invalid", ".test", "example.com", "example.net", "example.org"}) {
    EXPECT_FALSE(host.ends_with(kept)) << address;
  }
}

TEST_F(UpdateClientTest, FetchReleaseAsyncCompletesOnTheAwaitingContext) {
  server.Route("/manifests/linux-test", ScriptedHttpServer::Body(200, Manifest("2.0")));
  asio::io_context context;
  // Held in a variable so that it is still alive when context.run() executes the coroutines; a
  // temporary would be gone at the end of the co_spawn statement.
  const UpdateClient client = Client();
  std::stop_source cancelled;
  // Stopped before the coroutine starts, which covers a token that is already cancelled on
  // arrival.
  cancelled.request_stop();
  auto offered = asio::co_spawn(context, client.FetchReleaseAsync(), asio::use_future);
  auto withCancelledToken = asio::co_spawn(context, client.FetchReleaseAsync(cancelled.get_token()), asio::use_future);
  // The coroutines make progress only inside run(), which returns once no work is left. Calling
  // get() on this thread before it would wait forever.
  context.run();
  const std::optional<ReleaseInfo> release = offered.get();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "2.0");
  // A cancelled fetch yields an empty result rather than an exception, whereas a cancelled
  // download throws OperationCancelled.
  EXPECT_FALSE(withCancelledToken.get());
}

// --- DownloadRelease ---------------------------------------------------------------------------------------

TEST_F(UpdateClientTest, DownloadsAndVerifiesAReleaseWithALowerCaseChecksum) {
  const std::string body = ReleaseBody(300'000);  // several pieces of the 81920-byte buffer
  ReleaseInfo release = ServeRelease("quorvel-2.0.apk", body, ScriptedHttpServer::Body(200, body));
  release.checksum = Sha256Hex(body, false);
  std::vector<double> fractions;
  // Neither of these two directories exists yet, so the download has to create the whole path.
  const fs::path target = directory / "downloads" / "nested";

  const fs::path path = UpdateClient::DownloadRelease(release, target, [&](double f) { fractions.push_back(f); });

  EXPECT_EQ(path, target / "quorvel-2.0.apk");
  EXPECT_EQ(ReadText(path), body);
  // 300,000 bytes through an 81,920-byte buffer take at least four reads (3.66 rounded up), each
  // with a progress report. The loop below wants strictly rising fractions, so reporting the same
  // value twice would fail.
  ASSERT_GE(fractions.size(), 4u);
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LT(fractions[i - 1], fractions[i]);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(UpdateClientTest, WithoutContentLengthTheManifestSizeGivesTheFraction) {
  const std::string body = ReleaseBody(100'000);
  ReleaseInfo release = ServeRelease("plain.bin", body, ScriptedHttpServer::BodyWithoutLength(body));
  // The manifest claims 200,000 bytes while 100,000 arrive, so the last report is 100,000 /
  // 200,000 = 0.5. Without a Content-Length to compare, a shorter body is still accepted, as its
  // checksum matches.
  release.size = 2 * static_cast<std::int64_t>(body.size());
  std::vector<double> fractions;
  UpdateClient::DownloadRelease(release, directory.Path(), [&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 0.5);

  // Neither a length nor a size: nothing would bound the download, so it is not even asked for.
  release.size = 0;
  fractions.clear();
  try {
    UpdateClient::DownloadRelease(release, directory.Path(), [&](double f) { fractions.push_back(f); });
    FAIL() << "a release of no known size was downloaded";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(std::string(error.what()), UpdateClient::kNoSizeMessage);
  }
  EXPECT_TRUE(fractions.empty());
  // The one request is that of the first download; the refused one added none.
  EXPECT_EQ(server.RequestedPaths().size(), 1u);
}

// A server that sends more than the manifest says, even bytes that match its checksum, is cut off at the
// manifest's size: the file never grows beyond it, and nothing of it stays.
TEST_F(UpdateClientTest, ADownloadNeverTakesMoreThanTheManifestSize) {
  const std::string large = ReleaseBody(8 * 1024 * 1024);
  struct Case {
    const char* name;
    std::string body;
    ScriptedHttpServer::Respond respond;
    std::string_view message;
  };
  const Case cases[] = {
      {.name = "no Content-Length, and more bytes than the size",
       .body = large,
       .respond = ScriptedHttpServer::BodyWithoutLength(large),
       .message = UpdateClient::kTooLargeMessage},
      {.name = "a Content-Length above the size",
       .body = large,
       .respond = ScriptedHttpServer::Body(200, large),
       .message = UpdateClient::kLengthMismatchMessage},
      {.name = "a Content-Length below the size",
       .body = large.substr(0, 500),
       .respond = ScriptedHttpServer::Body(200, large.substr(0, 500)),
       .message = UpdateClient::kLengthMismatchMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseInfo release = ServeRelease("big.apk", c.body, c.respond);
    // Replaces the size that ServeRelease took from the body. The checksum still fits the bytes
    // sent, so size is the one thing each case can fail on.
    release.size = 1000;
    std::vector<double> fractions;
    try {
      UpdateClient::DownloadRelease(release, directory.Path(), [&](double f) { fractions.push_back(f); });
      ADD_FAILURE() << "a body of another size than the manifest's was accepted";
    } catch (const InvalidDataError& error) {
      // A position of 0 means that the text begins with the expected message; details may follow
      // it.
      EXPECT_EQ(std::string(error.what()).find(c.message), 0u) << error.what();
    }
    EXPECT_LE(fractions.empty() ? 0.0 : *std::max_element(fractions.begin(), fractions.end()), 1.0);
    // Checked after each case, so a leftover partial file is blamed on the case that wrote it.
    EXPECT_TRUE(fs::is_empty(directory.Path()));
  }
}

// One byte now and then never stalls the download, but its time limit, scaled to the size, still ends it.
TEST_F(UpdateClientTest, ATricklingDownloadEndsAtItsTimeLimit) {
  const std::string body = ReleaseBody(100);
  const ReleaseInfo release =
      ServeRelease("slow.apk", body, ScriptedHttpServer::TricklingBody(body, std::chrono::milliseconds(200)));
  // The limit is the floor plus the size at the minimum rate: 1 s + 100 bytes / 1000 bytes per
  // second = 1.1 s, the figure that the error text must quote.
  const DownloadLimits limits{.timeFloor = std::chrono::seconds(1), .minimumBytesPerSecond = 1000};
  ASSERT_EQ(limits.TimeLimitFor(release.size), std::chrono::milliseconds(1100));
  const auto started = std::chrono::steady_clock::now();
  int pieces = 0;
  try {
    UpdateClient::DownloadRelease(
        release, directory.Path(), [&](double) { ++pieces; }, {}, limits);
    FAIL() << "a download went on past its time limit";
  } catch (const TimeoutError& error) {
    EXPECT_NE(std::string(error.what()).find("time limit of 1.1 seconds"), std::string::npos) << error.what();
  }
  EXPECT_GT(pieces, 0) << "bytes were arriving, so no stall limit ended it";
  // One byte every 200 ms would need about 20 seconds for 100 bytes, so staying under 10 shows
  // that the download was cut short and did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(directory.Path()));
}

TEST(DownloadLimitsTest, TheTimeLimitIsTheFloorAndTheSizeAtTheMinimumRate) {
  const DownloadLimits limits;
  EXPECT_EQ(limits.TimeLimitFor(0), DownloadLimits::kTimeFloor);
  // Fifty times the minimum rate takes fifty seconds at that rate, added on top of the floor. A
  // size of zero leaves the floor alone.
  EXPECT_EQ(limits.TimeLimitFor(50 * DownloadLimits::kMinimumBytesPerSecond),
            DownloadLimits::kTimeFloor + std::chrono::seconds(50));
}

// Only a verified file ever takes the release's name: a failed retry leaves the good earlier download alone.
TEST_F(UpdateClientTest, AMismatchingDownloadLeavesNothingAndKeepsAnEarlierGoodOne) {
  const std::string good = ReleaseBody(5000);
  const ReleaseInfo release = ServeRelease("r.apk", good, ScriptedHttpServer::Body(200, good));
  ASSERT_EQ(UpdateClient::DownloadRelease(release, directory.Path(), {}), directory / "r.apk");

  // The record still describes the good body. Equal length carries this one past the size check,
  // so it is the checksum that fails, after the bytes have been written.
  server.Route("/files/r.apk", ScriptedHttpServer::Body(200, std::string(good.size(), 'm')));  // of the right size
  try {
    UpdateClient::DownloadRelease(release, directory.Path(), {});
    FAIL() << "a mismatching download was accepted";
  } catch (const ChecksumMismatchError& error) {
    EXPECT_EQ(std::string(error.what()), UpdateClient::kChecksumMismatchMessage);
  }
  EXPECT_EQ(ReadText(directory / "r.apk"), good);
  EXPECT_FALSE(fs::exists(directory / "r.apk.part"));
}

TEST_F(UpdateClientTest, AReleaseWithoutAChecksumIsNotEvenFetched) {
  ReleaseInfo release = ServeRelease("plain.apk", "x", ScriptedHttpServer::Body(200, "x"));
  release.checksum.clear();
  try {
    UpdateClient::DownloadRelease(release, directory.Path(), {});
    FAIL() << "an unverifiable release was downloaded";
  } catch (const ChecksumMismatchError& error) {
    EXPECT_EQ(std::string(error.what()), UpdateClient::kNoChecksumMessage);
  }
  EXPECT_TRUE(server.RequestedPaths().empty());
  EXPECT_TRUE(fs::is_empty(directory.Path()));
}

// A server that sends its headers and part of the body, then nothing: the download fails on its own.
TEST_F(UpdateClientTest, ADownloadThatStallsFailsAfterTheStallLimit) {
  // The size equals the length that the stalling server announces; otherwise the length check
  // would end the download before it could stall.
  const ReleaseInfo release = ReleaseAt(server.Url("/files/stuck.apk"), 1'000'000);
  server.Route("/files/stuck.apk", ScriptedHttpServer::StallingBody(1'000'000, 10'000));
  EXPECT_THROW(UpdateClient::DownloadRelease(release, directory.Path(), {}, {},
                                             DownloadLimits{.stallTimeout = std::chrono::seconds(1)}),
               TimeoutError);
  EXPECT_TRUE(fs::is_empty(directory.Path()));
}

TEST_F(UpdateClientTest, ARedirectedDownloadKeepsTheNameOfTheManifestAddress) {
  const std::string body = ReleaseBody(20'000);
  // The bytes live under another name than the release's. The file name must come from the address
  // in the manifest, or the result would be called blob-7f3a.
  server.Route("/storage/blob-7f3a", ScriptedHttpServer::Body(200, body));
  const ReleaseInfo release = ServeRelease("quorvel-2.1.apk", body, ScriptedHttpServer::Redirect("/storage/blob-7f3a"));
  const fs::path path = UpdateClient::DownloadRelease(release, directory.Path(), {});
  EXPECT_EQ(path, directory / "quorvel-2.1.apk");
  EXPECT_EQ(ReadText(path), body);
}

TEST_F(UpdateClientTest, AnErrorStatusRaisesAndCreatesNoFile) {
  const ReleaseInfo release =
      ServeRelease("missing.apk", "a release", ScriptedHttpServer::Body(404, "no such release"));
  try {
    UpdateClient::DownloadRelease(release, directory.Path(), {});
    FAIL() << "a 404 was taken for a release";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.StatusCode(), 404);
  }
  EXPECT_FALSE(fs::exists(directory / "missing.apk"));
}

TEST_F(UpdateClientTest, AnAddressThatNamesNoSafeFileIsRefusedBeforeAnyRequest) {
  // The last two are harmless as written and turn into ".." and "." when percent-decoded, so the
  // name has to be judged after decoding. Joined to the target directory, ".." would point outside
  // it.
  const char* addresses[] = {
      "/files/relative.apk",              // not absolute
      "file:///etc/hostname",             // not HTTP
      "http://127.0.0.1:1/files/",        // no name
      "http://127.0.0.1:1/files/%2E%2E",  // ".." once decoded
      "http://127.0.0.1:1/files/%2e",     // "."
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    const ReleaseInfo release = ReleaseAt(address);
    EXPECT_THROW(UpdateClient::DownloadRelease(release, directory / "in", {}), std::invalid_argument);
  }
  // is_empty throws for a path that does not exist, so this line also relies on the refused calls
  // having created the directory "in".
  EXPECT_TRUE(fs::is_empty(directory / "in"));
  EXPECT_TRUE(server.RequestedPaths().empty());
}

TEST_F(UpdateClientTest, CancellationStopsADownloadWhoseBodyStalls) {
  const ReleaseInfo release = ReleaseAt(server.Url("/files/slow.apk"), 1'000'000);
  server.Route("/files/slow.apk", ScriptedHttpServer::StallingBody(1'000'000, 10'000));
  std::stop_source stop;
  // The progress callback asks for the stop at the first piece received. The server sends nothing
  // more after its 10,000 bytes, so the cancellation has to be noticed while waiting for data.
  EXPECT_THROW(UpdateClient::DownloadRelease(
                   release, directory.Path(), [&](double) { stop.request_stop(); }, stop.get_token()),
               OperationCancelled);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(fs::is_empty(directory.Path()));  // the part written is removed
}

TEST_F(UpdateClientTest, CancellationFromAnotherThreadEndsTheWaitForHeaders) {
  const ReleaseInfo release = ReleaseAt(server.Url("/files/never.apk"));
  server.Route("/files/never.apk", ScriptedHttpServer::Silence());
  std::stop_source stop;
  // Declared after `stop`, so it is joined before the stop source that it refers to is destroyed.
  std::jthread canceller([&] {
    // Cancels once the request has reached the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline bounds the wait: if no request ever arrived, an endless loop would keep the
    // join at the end of the test from returning.
    while (server.RequestedPaths().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  EXPECT_THROW(UpdateClient::DownloadRelease(release, directory.Path(), {}, stop.get_token()), OperationCancelled);
  EXPECT_FALSE(fs::exists(directory / "never.apk"));
}

TEST_F(UpdateClientTest, HeadersThatNeverArriveTimeOut) {
  const ReleaseInfo release = ReleaseAt(server.Url("/files/silent.apk"));
  server.Route("/files/silent.apk", ScriptedHttpServer::Silence());
  // No limits are passed, so the test lasts as long as the default limit it runs into.
  EXPECT_THROW(UpdateClient::DownloadRelease(release, directory.Path(), {}), TimeoutError);
}

TEST_F(UpdateClientTest, ConcurrentAsyncDownloadsOnAThreadPoolContext) {
  std::vector<ReleaseInfo> releases;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    // Each body has its own length and therefore its own checksum, so downloads that got mixed up
    // would fail verification or the comparison at the end.
    bodies.push_back(ReleaseBody(150'000 + 1000 * static_cast<std::size_t>(i)));
    releases.push_back(
        ServeRelease("r" + std::to_string(i) + ".apk", bodies.back(), ScriptedHttpServer::Body(200, bodies.back())));
  }
  asio::io_context context;
  // Atomic because two threads run the context and may call the progress callbacks at the same
  // time.
  std::atomic<int> progressCalls{0};
  std::vector<std::future<fs::path>> downloads;
  // Starts after the vector is complete: a later push_back could move the records while `release`
  // refers to one of them.
  for (const ReleaseInfo& release : releases) {
    downloads.push_back(asio::co_spawn(
        context, UpdateClient::DownloadReleaseAsync(release, directory.Path(), [&](double) { ++progressCalls; }),
        asio::use_future));
  }
  // Both run() calls come after the co_spawn calls, since run() returns at once on a context
  // without work. The two threads then share the four downloads.
  std::jthread second([&] { context.run(); });
  context.run();
  second.join();
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(ReadText(downloads[i].get()), bodies[i]);
  }
  EXPECT_GE(progressCalls.load(), 4);
}

TEST_F(UpdateClientTest, AsyncDownloadPassesTheFailureToTheAwaiter) {
  const ReleaseInfo release = ServeRelease("gone.apk", "a release", ScriptedHttpServer::Body(404, ""));
  asio::io_context context;
  auto download =
      asio::co_spawn(context, UpdateClient::DownloadReleaseAsync(release, directory.Path(), {}), asio::use_future);
  // The failure does not come out of run(); use_future stores it, and get() throws it to the
  // caller.
  context.run();
  EXPECT_THROW(download.get(), HttpStatusError);
}

// --- Versions and the release record ------------------------------------------------------------------------

TEST(VersionTest, ParsesTwoToFourComponentsAndOrdersThem) {
  struct Case {
    const char* text;
    std::optional<Version> parsed;
  };
  // Leading zeros are accepted, so "01.02" equals 1.2, while empty parts, signs, spaces and
  // trailing letters are not. 99999999999 exceeds the range of a 32-bit integer and must give no
  // version rather than a wrapped one.
  const Case cases[] = {
      {"1.4", Version(1, 4)},          {"2.0.3", Version(2, 0, 3)}, {"1.2.3.4", Version(1, 2, 3, 4)},
      {"01.02", Version(1, 2)},        {"1", std::nullopt},         {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},          {"1.2.", std::nullopt},      {"-1.2", std::nullopt},
      {"1.2a", std::nullopt},          {" 1.2", std::nullopt},      {"", std::nullopt},
      {"99999999999.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Version::Parse(c.text), c.parsed);
  }
  EXPECT_LT(Version(1, 4), Version(1, 4, 1));
  EXPECT_LT(Version(1, 9, 9, 9), Version(2, 0));
  EXPECT_LT(Version(1, 4, 9), Version(1, 10));  // numeric, not textual
  // A zero third component compares equal to an absent one, the rule that keeps a manifest for
  // 1.4.0 from being offered to a running 1.4.
  EXPECT_EQ(*Version::Parse("1.4.0"), Version(1, 4));
  EXPECT_EQ(Version::Parse("2.0.3")->ToString(), "2.0.3");
}

TEST(ReleaseInfoTest, ComputedMembersAndTextForm) {
  ReleaseInfo release = ReleaseAt("u", 7);
  release.version = "2.1";
  release.notes = {{"en", {"One"}}, {"es", {"Uno"}}};
  // The three localizers walk the fallback: "es_ES.UTF-8" selects "es", which has notes; "fr" has
  // none, so the default "en" is used; with "de" as default neither language has notes, and the
  // result is empty rather than some other language's text.
  Localizer spanish({{"en", {}}, {"es", {}}, {"fr", {}}}, "en", "es_ES.UTF-8");
  Localizer french({{"en", {}}, {"fr", {}}}, "en", "fr_FR");
  Localizer otherDefault({{"de", {}}, {"fr", {}}}, "de", "fr_FR");
  EXPECT_EQ(release.LocalizedNotes(spanish), std::vector<std::string>{"Uno"});
  EXPECT_EQ(release.LocalizedNotes(french), std::vector<std::string>{"One"});  // the default language's
  EXPECT_TRUE(release.LocalizedNotes(otherDefault).empty());
  ReleaseInfo unparsable;
  unparsable.version = "x.y";
  // Text that does not parse counts as 0.0, which is older than the running version and so never
  // looks like an update.
  EXPECT_EQ(unparsable.ParsedVersion(), Version(0, 0));

  const std::string text = release.ToString();
  EXPECT_NE(text.find("version = \"2.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("ParsedVersion = 2.1"), std::string::npos) << text;
  // The stored fields come before the computed ones. If "checksum" were missing, find would return
  // npos, the largest value, and the comparison would fail as well.
  EXPECT_LT(text.find("checksum"), text.find("ParsedVersion")) << text;
}

}  // namespace
}  // namespace quorvel::core
