/*
 * Fetches a web resource by blocking on libcurl and handing the response to the caller's
 * callbacks, and works out a plain file name from a web address. A Transfer lives for one request:
 * libcurl calls its static functions, which go back to the object through the user pointer, and
 * these pass on the head of the final response first and then its body in chunks. No exception may
 * cross libcurl's C frames, so the callbacks only record why they stopped, and Perform turns that
 * record into an exception afterwards. Requests share one locked store of resolved names and TLS
 * sessions.
 */
#include "http_transfer.h"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "quorvel/core/errors.h"
#include "quorvel/core/services/update_client.h"

namespace quorvel::core::detail {
namespace {

using protocol::OperationCancelled;
using protocol::TimeoutError;

using Clock = std::chrono::steady_clock;

// Typed long because curl_easy_setopt is variadic and reads a long for this option; a plain int
// there would be undefined behaviour.
constexpr long kMaxRedirects = UpdateClient::kMaxRedirects;
// Only these may be fetched, also after a redirect: a manifest must not point a download at a local file.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kUserAgent = "Quorvel-Updater";

// The one HTTP client of the process: libcurl set up once, with a share that lets all requests reuse resolved
// names and TLS sessions. Never destroyed, so that a transfer still running at exit finds it.
class SharedHttpClient {
 public:
  static SharedHttpClient& Instance() {
    // The static's initialisation is thread-safe, so simultaneous first callers get the same
    // object. If the constructor throws, the static stays unset and the next call tries again.
    static SharedHttpClient* client = new SharedHttpClient();
    return *client;
  }

  CURLSH* Share() const { return share_; }

 private:
  SharedHttpClient() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    share_ = curl_share_init();
    if (share_ == nullptr) throw std::runtime_error("libcurl cannot create its shared state");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // The lock functions get this pointer back as `self`, so the object must stay at its address;
    // the heap allocation in Instance ensures that.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The requested access is ignored: a reader takes the same exclusive mutex as a writer, which is
  // stricter than libcurl needs but correct.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedHttpClient*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedHttpClient*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so that a name lookup does not
  // wait for a TLS session lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The state of one request, reached from libcurl's callbacks.
class Transfer {
 public:
  // Keeps a reference, so the request must outlive the transfer. The time limits that OnProgress
  // checks count from here, redirects included.
  explicit Transfer(const HttpRequest& request) : request_(request), start_(Clock::now()) {}

  // Runs the request on the calling thread and returns once the body has been delivered; throws on
  // any other outcome. The flags are not reset, so one object serves one call.
  void Perform();

 private:
  static std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  bool HeaderLine(std::string_view line);
  bool HeadersEnded();
  // Runs a caller's callback; an exception is kept for the end of Perform, and the transfer is stopped.
  template <typename Call>
  bool Guarded(Call&& call) {
    try {
      call();
      return true;
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  const HttpRequest& request_;
  const Clock::time_point start_;
  EasyHandle handle_;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
  // Belongs to the response whose headers are arriving now; HeaderLine clears it at each status
  // line.
  bool responseHasLocation_ = false;
  // Set only by the final response, not by an interim one or a followed redirect. It opens OnBody
  // to the caller and switches OnProgress from the response limit to the stall limit.
  bool headersDone_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool stalled_ = false;
  bool overdue_ = false;
  Clock::time_point headersAt_{};
  Clock::time_point lastBody_{};
  std::exception_ptr failure_;
};

void Transfer::Perform() {
  if (request_.token.stop_requested()) throw OperationCancelled();
  handle_.reset(curl_easy_init());
  if (!handle_) throw std::runtime_error("libcurl cannot create a request");
  CURL* h = handle_.get();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request_.timeout).count();
  curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, SharedHttpClient::Instance().Share());
  // Without this libcurl may use signals for timeouts, and those act on the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // libcurl runs on many threads at once
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit));
  // With this the limit also covers the body. Otherwise it ends with the final headers, and a long
  // download is held only by the stall and total limits.
  if (request_.wholeRequestLimited) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(UpdateClient::kCopyBufferSize));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // The progress callback runs at least once a second, also while nothing arrives: it watches the token and
  // the time limit up to the headers.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

  const CURLcode result = curl_easy_perform(h);
  // The recorded reasons come before `result`: a callback that stops the transfer makes libcurl
  // report just a write error or an abort, which would hide the real cause. A caller's own
  // exception is rethrown unchanged.
  if (failure_) std::rethrow_exception(failure_);
  if (cancelled_) throw OperationCancelled();
  if (stalled_) {
    throw TimeoutError("the download from " + request_.url + " stalled: nothing arrived for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request_.stallTimeout).count()) +
                       " seconds");
  }
  if (overdue_) {
    const std::chrono::duration<double> limit = request_.totalTimeLimit;
    throw TimeoutError(fmt::format("the download from {} did not finish within its time limit of {:g} seconds",
                                   request_.url, limit.count()));
  }
  if (timedOut_ || result == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutError("no response from " + request_.url + " within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request_.timeout).count()) +
                       " seconds");
  }
  if (result != CURLE_OK) {
    // The error buffer stays empty when libcurl has no details, and the general text for the code
    // is used then.
    const char* reason = errorText_[0] != '\0' ? errorText_.data() : curl_easy_strerror(result);
    throw HttpRequestError("request to " + request_.url + " failed: " + reason);
  }
  if (!headersDone_) throw HttpRequestError("request to " + request_.url + " ended without a response");
}

std::size_t Transfer::OnHeaderLine(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t length = size * count;
  // Returning a count other than the one received makes libcurl end the transfer; a header line is
  // never empty, so 0 means stop.
  return static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, length)) ? length : 0;
}

bool Transfer::HeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    responseHasLocation_ = false;  // a new response (after an interim one or a redirect) begins
    return true;
  }
  constexpr std::string_view kLocation = "location:";
  if (line.size() >= kLocation.size()) {
    bool isLocation = true;
    for (std::size_t i = 0; i < kLocation.size() && isLocation; ++i) {
      // Setting bit 0x20 turns an ASCII capital into its small letter, as header names ignore
      // case: 'L' (0x4C) becomes 'l' (0x6C), while ':' (0x3A) already has the bit and stays.
      isLocation = (line[i] | 0x20) == kLocation[i];
    }
    if (isLocation) responseHasLocation_ = true;
  }
  if (line == "\r\n" || line == "\n") return HeadersEnded();
  return true;
}

// Called at the blank line that closes a header block and decides whether this response is the
// final one. A 302 with a Location is passed over; a 302 without one, or a 304, is final and
// becomes an HttpStatusError.
bool Transfer::HeadersEnded() {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // interim response; the real one follows
  const bool followed = status >= 300 && status < 400 && status != 304 && responseHasLocation_;
  if (followed) return true;  // libcurl goes on to the new address
  headersDone_ = true;
  headersAt_ = Clock::now();
  if (status < 200 || status >= 300) {
    // Stored rather than thrown, since libcurl is the caller here; returning false stops the
    // transfer before an error page's body is read.
    failure_ = std::make_exception_ptr(HttpStatusError(status, request_.url));
    return false;
  }
  HttpResponseHead head;
  head.statusCode = status;
  // libcurl reports -1 when the server gave no length, and contentLength is then left as it was.
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.contentLength = length;
  }
  return !request_.onHead || Guarded([&] { request_.onHead(head); });
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (!transfer.headersDone_) return length;  // the body of a redirect, which libcurl reads past
  // Taken before the caller's callback runs, so time spent in onBody counts towards the stall
  // limit.
  transfer.lastBody_ = Clock::now();
  const bool ok = transfer.Guarded([&] {
    if (transfer.request_.onBody) transfer.request_.onBody(std::span<const char>(data, length));
  });
  return ok ? length : 0;
}

// A non-zero return aborts the transfer, and the flag set beforehand tells Perform which exception
// to raise. Cancellation is checked first and so wins over a limit that has passed as well.
int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(self);
  if (transfer.request_.token.stop_requested()) {
    transfer.cancelled_ = true;
    return 1;
  }
  if (!transfer.headersDone_ && Clock::now() - transfer.start_ >= transfer.request_.timeout) {
    transfer.timedOut_ = true;
    return 1;
  }
  // Nor may one that sends a byte now and then.
  const auto& total = transfer.request_.totalTimeLimit;
  // Zero or less means no total limit.
  if (total > Clock::duration::zero() && Clock::now() - transfer.start_ >= total) {
    transfer.overdue_ = true;
    return 1;
  }
  // A server that sent its headers and then nothing must not hold the download for ever.
  const auto& stall = transfer.request_.stallTimeout;
  // Until the first chunk lastBody_ is still the clock's epoch, so the headers' time counts. With
  // a stall limit of 30 seconds and headers at second 5, the transfer ends at about second 35; a
  // chunk at second 20 moves that to 50.
  if (transfer.headersDone_ && stall > Clock::duration::zero() &&
      Clock::now() - std::max(transfer.lastBody_, transfer.headersAt_) >= stall) {
    transfer.stalled_ = true;
    return 1;
  }
  return 0;
}

}  // namespace

void PerformHttpGet(const HttpRequest& request) {
  Transfer transfer(request);
  transfer.Perform();
}

// Gives the last part of the decoded path, without query or fragment, and raises invalid_argument
// if that is no usable file name. It touches no network.
std::string LastPathSegment(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  if (!parsed) throw std::runtime_error("libcurl cannot parse addresses");
  // With no flags set libcurl does not guess a missing scheme, so a relative address fails here.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("not an absolute address: " + url);
  }
  char* scheme = nullptr;
  char* path = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  // Copied so that libcurl's string can be freed before any of the throws below.
  const std::string schemeText = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") throw std::invalid_argument("not an HTTP address: " + url);
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK) {
    throw std::invalid_argument("an address whose path does not decode: " + url);
  }
  const std::string pathText = path;
  curl_free(path);
  // Split after decoding: an encoded "/" or ".." in the name must not reach outside the target directory.
  std::string segment = pathText.substr(pathText.rfind('/') + 1);
  if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string::npos) {
    throw std::invalid_argument("the address names no file: " + url);
  }
  return segment;
}

}  // namespace quorvel::core::detail
