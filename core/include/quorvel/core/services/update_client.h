#pragma once
// Asks the update server whether a newer release is published for this platform, and downloads a release to a
// directory with progress reports, checking it against the manifest's SHA-256 checksum.
//
// Transfers are blocking libcurl calls. The plain forms block the calling thread; the Async forms run the same
// transfer on a worker thread and complete back on the awaiting coroutine's executor. Every form may be used
// from any number of threads at once.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorvel/core/errors.h"
#include "quorvel/core/services/release_info.h"
#include "quorvel/core/services/version.h"

namespace quorvel::core {

// A request that did not get a response: connection refused, name not resolved, a transfer broken off.
class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A response whose status is not a success (2xx).
class HttpStatusError : public HttpRequestError {
 public:
  HttpStatusError(long statusCode, const std::string& url);
  long StatusCode() const { return statusCode_; }

 private:
  long statusCode_;
};

// How long a download may take and go quiet. The whole transfer is bounded by a time that grows with the
// release's size, so that a server trickling a byte now and then cannot hold a download for ever.
struct DownloadLimits {
  // The time every download gets, whatever its size: the connection, the headers, a slow start.
  static constexpr std::chrono::seconds kTimeFloor{60};
  // The slowest transfer worth waiting for, in bytes a second: 16 KiB/s is a poor mobile link.
  static constexpr std::int64_t kMinimumBytesPerSecond = 16 * 1024;
  // The longest a download's body may go without a byte before it counts as failed.
  static constexpr std::chrono::seconds kStallTimeout{30};

  std::chrono::steady_clock::duration timeFloor = kTimeFloor;
  std::int64_t minimumBytesPerSecond = kMinimumBytesPerSecond;
  std::chrono::steady_clock::duration stallTimeout = kStallTimeout;

  // timeFloor plus the time `size` bytes take at minimumBytesPerSecond.
  std::chrono::steady_clock::duration TimeLimitFor(std::int64_t size) const;
};

class UpdateClient {
 public:
  // Receives count / total of a download, as it goes; called on the thread that runs the transfer.
  using Progress = std::function<void(double fraction)>;

  // The time from the start of a request until its response headers have arrived (a manifest request: until
  // its whole body has). The whole of a download is bounded by DownloadLimits.
  static constexpr std::chrono::seconds kRequestTimeout{15};
  // The one buffer a release body passes through on its way to the file, and the read size of the digest.
  static constexpr std::size_t kCopyBufferSize = 81920;
  // A manifest is a few hundred bytes; a larger body is not a manifest.
  static constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
  static constexpr long kMaxRedirects = 10;
  static constexpr std::string_view kChecksumMismatchMessage =
      "The downloaded release does not match the checksum of its manifest";
  static constexpr std::string_view kNoChecksumMessage =
      "The release manifest gives no checksum, so a download could not be verified";
  static constexpr std::string_view kNoSizeMessage =
      "The release manifest gives no size, so a download could not be bounded";
  static constexpr std::string_view kLengthMismatchMessage =
      "The server announces another size for the release than its manifest gives";
  static constexpr std::string_view kTooLargeMessage =
      "The server sends more bytes for the release than its manifest gives";
  // Appended to the release's file name while it downloads.
  static constexpr std::string_view kPartialSuffix = ".part";

  // Built in at configure time (QUORVEL_UPDATE_BASE_URL, QUORVEL_UPDATE_PLATFORM); the address is empty unless
  // the build gives one.
  static std::string DefaultManifestBaseAddress();
  static std::string DefaultPlatform();

  UpdateClient(std::string platform, Version appVersion);
  // With another manifest base address than the built-in one (a test server, a mirror); empty: none.
  UpdateClient(std::string platform, Version appVersion, std::string manifestBaseAddress);

  // Whether there is an update server to ask: a client without a manifest base address asks nobody.
  bool HasAddress() const { return !manifestBaseAddress_.empty(); }

  const std::string& Platform() const { return platform_; }
  const Version& AppVersion() const { return appVersion_; }
  // The base address followed directly by the platform key.
  std::string ManifestAddress() const { return manifestBaseAddress_ + platform_; }

  // The published release when it is newer than AppVersion, else nothing. Without an address nothing is
  // requested. A failed request, an error status, a cancellation, a time-out, a body that is not a manifest, or
  // a manifest without a checksum or without a size (a release that could not be verified or bounded) all give
  // nothing: no update is offered.
  std::optional<ReleaseInfo> FetchRelease(std::stop_token token = {}) const;
  asio::awaitable<std::optional<ReleaseInfo>> FetchReleaseAsync(std::stop_token token = {}) const;

  // Downloads release.url into `directory` (created when missing) under the last segment of the address's path
  // and returns the file's full path. The body goes to a temporary file beside it (kPartialSuffix), which is
  // renamed over that path only once its SHA-256 digest matches release.checksum; any failure removes the
  // temporary file and leaves an earlier download of that name as it was. A release without a checksum is
  // refused before anything is fetched (ChecksumMismatchError, kNoChecksumMessage), and so is one without a
  // positive size (InvalidDataError, kNoSizeMessage). No more than release.size bytes are ever taken: a
  // Content-Length of another size (kLengthMismatchMessage) and a body that goes beyond it (kTooLargeMessage)
  // fail with InvalidDataError. Other failures pass through: filesystem_error, HttpStatusError,
  // HttpRequestError, TimeoutError (no response in kRequestTimeout, no byte for limits.stallTimeout, or the
  // whole download not done within limits.TimeLimitFor(release.size)), OperationCancelled,
  // ChecksumMismatchError, std::invalid_argument for an address that is not absolute HTTP(S) or names no file.
  static std::filesystem::path DownloadRelease(const ReleaseInfo& release, const std::filesystem::path& directory,
                                               const Progress& progress, std::stop_token token = {},
                                               const DownloadLimits& limits = {});
  static asio::awaitable<std::filesystem::path> DownloadReleaseAsync(ReleaseInfo release,
                                                                     std::filesystem::path directory, Progress progress,
                                                                     std::stop_token token = {},
                                                                     DownloadLimits limits = {});

 private:
  std::string platform_;
  Version appVersion_;
  std::string manifestBaseAddress_;
};

}  // namespace quorvel::core
