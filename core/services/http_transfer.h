#pragma once
// One blocking HTTP GET on libcurl, with the settings every request of the update client shares. Internal to
// the core's services.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace quorvel::core::detail {

struct HttpResponseHead {
  long statusCode = 0;
  std::optional<std::int64_t> contentLength;  // absent when the response does not say
};

struct HttpRequest {
  std::string url;
  // Limits the time until the final response's headers have arrived; with wholeRequestLimited, until the
  // whole body has.
  std::chrono::steady_clock::duration timeout;
  bool wholeRequestLimited = false;
  // After the headers: the longest time without a byte of the body (zero: no limit).
  std::chrono::steady_clock::duration stallTimeout{};
  // The longest the whole request may take, headers and body (zero: no limit).
  std::chrono::steady_clock::duration totalTimeLimit{};
  std::stop_token token;
  // Called once, when the headers of the final (not redirected) success response have arrived.
  std::function<void(const HttpResponseHead&)> onHead;
  // Called with each piece of the body, in order; the span points into the transfer's one receive buffer of
  // UpdateClient::kCopyBufferSize bytes.
  std::function<void(std::span<const char>)> onBody;
};

// Performs the request, following redirects. Raises HttpStatusError for a final status other than 2xx (before
// any body reaches onBody), TimeoutError (also for a body that stalled or a request past its total time limit),
// OperationCancelled, HttpRequestError for a failed transfer, and whatever onHead or onBody raised.
void PerformHttpGet(const HttpRequest& request);

// The decoded last segment of the path of an absolute http or https address; std::invalid_argument when the
// address does not parse, is of another scheme, or names no usable file ("", ".", "..").
std::string LastPathSegment(const std::string& url);

}  // namespace quorvel::core::detail
