#include "quorvel/core/services/update_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "quorvel/core/services/blocking_work.h"
#include "quorvel/core/storage/json_format.h"
#include "http_transfer.h"
#include "quorvel/core/storage/file_descriptor.h"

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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  std::vector<char> buffer(UpdateClient::kCopyBufferSize);
  for (;;) {
    if (token.stop_requested()) throw OperationCancelled();
    const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
    if (count < 0) {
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
      throw HttpRequestError("the release manifest is larger than " +
                             std::to_string(UpdateClient::kMaxManifestBytes) + " bytes");
    }
    body.append(piece.data(), piece.size());
  };
  detail::PerformHttpGet(request);
  return body;
}

}  // namespace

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
  if (release && !release->checksum.empty() && release->ParsedVersion() > appVersion_) return release;
  return std::nullopt;
}

asio::awaitable<std::optional<ReleaseInfo>> UpdateClient::FetchReleaseAsync(std::stop_token token) const {
  // Not a coroutine itself: the client is copied now, so the caller may let it go before the transfer starts.
  auto fetch = [client = *this, token = std::move(token)] { return client.FetchRelease(token); };
  return RunBlockingAsync(std::move(fetch));
}

fs::path UpdateClient::DownloadRelease(const ReleaseInfo& release, const fs::path& directory,
                                       const Progress& progress, std::stop_token token,
                                       std::chrono::steady_clock::duration stallTimeout) {
  // An unverified file is never handed to the installer, so it is not fetched either.
  if (release.checksum.empty()) throw ChecksumMismatchError(std::string(kNoChecksumMessage));
  fs::create_directories(directory);
  const fs::path target = fs::absolute(directory) / detail::LastPathSegment(release.url);
  fs::path partial = target;
  partial += kPartialSuffix;

  FileDescriptor file;
  std::int64_t total = 0;
  std::int64_t count = 0;
  detail::HttpRequest request;
  request.url = release.url;
  request.timeout = kRequestTimeout;
  request.stallTimeout = stallTimeout;
  request.token = token;
  // The file is created only once a success response has arrived: an error status leaves nothing behind.
  request.onHead = [&](const detail::HttpResponseHead& head) {
    total = head.contentLength.value_or(release.size);
    file.Reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.Get() < 0) FailWith("cannot create file", partial, errno);
  };
  request.onBody = [&](std::span<const char> piece) {
    WriteAll(file.Get(), piece, partial);
    count += static_cast<std::int64_t>(piece.size());
    if (total > 0 && progress) progress(static_cast<double>(count) / static_cast<double>(total));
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

asio::awaitable<fs::path> UpdateClient::DownloadReleaseAsync(ReleaseInfo release, fs::path directory,
                                                             Progress progress, std::stop_token token) {
  auto download = [release = std::move(release), directory = std::move(directory), progress = std::move(progress),
                   token = std::move(token)] { return DownloadRelease(release, directory, progress, token); };
  return RunBlockingAsync(std::move(download));
}

}  // namespace quorvel::core
