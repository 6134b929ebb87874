#include "quorvel/core/services/update_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "http_transfer.h"
#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/storage/file_descriptor.h"
#include "quorvel/core/storage/json_format.h"

#ifndef QUORVEL_UPDATE_BASE_URL
#error "QUORVEL_UPDATE_BASE_URL is set by the build"
#endif
#ifndef QUORVEL_UPDATE_PLATFORM
#error "QUORVEL_UPDATE_PLATFORM is set by the build"
#endif

namespace quorvel::core {
namespace {

using protocol::OperationCancelled;
using protocol::TimeoutError;

namespace fs = std::filesystem;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return json::EqualsIgnoringCase(a, b); }

// The SHA-256 digest of the file at `path` as 64 upper-case hexadecimal digits, read in buffer-sized pieces.
std::string FileSha256(const fs::path& path, const std::stop_token& token) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) FailWith("cannot open file", path, errno);
  // The context is owned from here on, so the throws below release it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  std::vector<char> buffer(UpdateClient::kCopyBufferSize);
  for (;;) {
    // Checked before each read, so a cancelled digest of a large file stops after at most one more
    // buffer.
    if (token.stop_requested()) throw OperationCancelled();
    const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A signal interrupted the read before any data arrived; nothing was lost, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      FailWith("cannot read file", path, errno);
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives two digits, the high half first: 0xA7 becomes "A7". The 32 bytes of a SHA-256
  // digest thus make 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

// The manifest's body, read whole but never beyond kMaxManifestBytes.
std::string FetchManifestText(const std::string& address, std::stop_token token) {
  std::string body;
  detail::HttpRequest request;
  request.url = address;
  request.timeout = UpdateClient::kRequestTimeout;
  request.wholeRequestLimited = true;
  request.token = std::move(token);
  request.onBody = [&body](std::span<const char> piece) {
    if (body.size() + piece.size() > UpdateClient::kMaxManifestBytes) {
      throw HttpRequestError("the release manifest is larger than " + std::to_string(UpdateClient::kMaxManifestBytes) +
                             " bytes");
    }
    body.append(piece.data(), piece.size());
  };
  detail::PerformHttpGet(request);
  return body;
}

}  // namespace

// As a kind of HttpRequestError, a bad status is covered by the handlers for that type, such as
// the one in FetchRelease. A 404 reads "HTTP status 404 from " followed by the address.
HttpStatusError::HttpStatusError(long statusCode, const std::string& url)
    : HttpRequestError("HTTP status " + std::to_string(statusCode) + " from " + url), statusCode_(statusCode) {}

std::string UpdateClient::DefaultManifestBaseAddress() { return QUORVEL_UPDATE_BASE_URL; }
std::string UpdateClient::DefaultPlatform() { return QUORVEL_UPDATE_PLATFORM; }

UpdateClient::UpdateClient(std::string platform, Version appVersion)
    : UpdateClient(std::move(platform), appVersion, DefaultManifestBaseAddress()) {}

UpdateClient::UpdateClient(std::string platform, Version appVersion, std::string manifestBaseAddress)
    : platform_(std::move(platform)), appVersion_(appVersion), manifestBaseAddress_(std::move(manifestBaseAddress)) {}

std::optional<ReleaseInfo> UpdateClient::FetchRelease(std::stop_token token) const {
  if (!HasAddress()) return std::nullopt;
  std::optional<ReleaseInfo> release;
  try {
    const std::string body = FetchManifestText(ManifestAddress(), std::move(token));
    release = json::Deserialize<json::JsonFileOptions, ReleaseInfo>(body);
  } catch (const HttpRequestError&) {
    return std::nullopt;
  } catch (const TimeoutError&) {
    return std::nullopt;
  } catch (const OperationCancelled&) {
    return std::nullopt;
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  if (release && !release->checksum.empty() && release->size > 0 && release->ParsedVersion() > appVersion_) {
    return release;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ReleaseInfo>> UpdateClient::FetchReleaseAsync(std::stop_token token) const {
  // Not a coroutine itself: the client is copied now, so the caller may let it go before the transfer starts.
  auto fetch = [client = *this, token = std::move(token)] { return client.FetchRelease(token); };
  return RunBlockingAsync(std::move(fetch));
}

std::chrono::steady_clock::duration DownloadLimits::TimeLimitFor(std::int64_t size) const {
  const double seconds = static_cast<double>(std::max<std::int64_t>(0, size)) /
                         static_cast<double>(std::max<std::int64_t>(1, minimumBytesPerSecond));
  return timeFloor +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

fs::path UpdateClient::DownloadRelease(const ReleaseInfo& release, const fs::path& directory, const Progress& progress,
                                       std::stop_token token, const DownloadLimits& limits) {
  // An unverified file is never handed to the installer, so it is not fetched either; nor is one whose size
  // nobody knows, since nothing would then bound what the server may send.
  if (release.checksum.empty()) throw ChecksumMismatchError(std::string(kNoChecksumMessage));
  if (release.size <= 0) throw InvalidDataError(std::string(kNoSizeMessage));
  fs::create_directories(directory);
  const fs::path target = fs::absolute(directory) / detail::LastPathSegment(release.url);
  fs::path partial = target;
  partial += kPartialSuffix;

  FileDescriptor file;
  std::int64_t count = 0;
  detail::HttpRequest request;
  request.url = release.url;
  request.timeout = kRequestTimeout;
  request.stallTimeout = limits.stallTimeout;
  request.totalTimeLimit = limits.TimeLimitFor(release.size);
  request.token = token;
  // The file is created only once a success response has arrived: an error status leaves nothing behind.
  request.onHead = [&](const detail::HttpResponseHead& head) {
    if (head.contentLength && *head.contentLength != release.size) {
      throw InvalidDataError(std::string(kLengthMismatchMessage) + ": " + std::to_string(*head.contentLength) +
                             " bytes, not " + std::to_string(release.size));
    }
    file.Reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.Get() < 0) FailWith("cannot create file", partial, errno);
  };
  request.onBody = [&](std::span<const char> piece) {
    // Refused before the piece is written: the file never holds more than the manifest's size.
    if (static_cast<std::int64_t>(piece.size()) > release.size - count) {
      throw InvalidDataError(std::string(kTooLargeMessage) + " (" + std::to_string(release.size) + " bytes)");
    }
    WriteAll(file.Get(), piece, partial);
    count += static_cast<std::int64_t>(piece.size());
    // A Content-Length, when there is one, is the manifest's size: that is the whole.
    if (progress) progress(static_cast<double>(count) / static_cast<double>(release.size));
  };
  try {
    detail::PerformHttpGet(request);
    if (::fsync(file.Get()) != 0) FailWith("cannot flush file", partial, errno);
    if (const int error = file.Close()) FailWith("cannot write file", partial, error);
    if (!EqualsIgnoringCase(release.checksum, FileSha256(partial, token))) {
      throw ChecksumMismatchError(std::string(kChecksumMismatchMessage));
    }
    if (::rename(partial.c_str(), target.c_str()) != 0) FailWith("cannot replace file", target, errno);
  } catch (...) {
    file.Close();
    ::unlink(partial.c_str());
    throw;
  }
  return target;
}

asio::awaitable<fs::path> UpdateClient::DownloadReleaseAsync(ReleaseInfo release, fs::path directory, Progress progress,
                                                             std::stop_token token, DownloadLimits limits) {
  auto download = [release = std::move(release), directory = std::move(directory), progress = std::move(progress),
                   token = std::move(token),
                   limits] { return DownloadRelease(release, directory, progress, token, limits); };
  return RunBlockingAsync(std::move(download));
}

}  // namespace quorvel::core
