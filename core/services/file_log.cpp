#include "quorvel/core/services/file_log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "quorvel/core/atomic_snapshot.h"
#include "quorvel/protocol/utc_time.h"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

struct LogState {
  std::mutex gate;  // serialises the size check and the append of all writers in this process
  // Read without a lock by every entry, so that logging with no path costs one atomic load.
  std::atomic<std::shared_ptr<const fs::path>> path{std::make_shared<const fs::path>()};
};

LogState& State() {
  static LogState state;
  return state;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? name.get() : type.name();
}

std::string TimeText() {
  return protocol::FormatUtcTime(std::chrono::system_clock::now(), protocol::UtcTimeForm::kLog);
}

void Append(const fs::path& path, std::string_view line) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!error && size > FileLog::kSizeCap) fs::remove(path, error);
  // A link in the log's place is not followed: the log would otherwise create or grow a file elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so that the line lands whole.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void FileLog::SetPath(fs::path path) noexcept {
  try {
    State().path.store(std::make_shared<const fs::path>(std::move(path)));
  } catch (...) {
  }
}

fs::path FileLog::Path() { return *AtomicSnapshot(State().path); }

void FileLog::Write(std::string_view message) noexcept {
  try {
    const auto path = AtomicSnapshot(State().path);
    if (path->empty()) return;
    std::string line = TimeText();
    line += kSeparator;
    line += message;
    line += '\n';
    // Taken only once the line is built, so lines can land slightly out of time order.
    std::lock_guard lock(State().gate);
    Append(*path, line);
  } catch (...) {
  }
}

void FileLog::Write(std::string_view message, const std::exception& error) noexcept {
  try {
    std::string text(message);
    text += kErrorSeparator;
    text += ErrorText(error);
    Write(text);
  } catch (...) {
  }
}

void FileLog::Write(std::string_view message, const std::exception_ptr& error) noexcept {
  try {
    // Rethrowing a null pointer is undefined, so it is logged as the message alone.
    if (!error) return Write(message);
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Write(message, e);
  } catch (...) {
    std::string text(message);
    text += kErrorSeparator;
    text += "unknown error";
    Write(text);
  }
}

// Recurses through nested exceptions, outermost first: "A: x <- B: y".
std::string ErrorText(const std::exception& error) {
  std::string text = TypeName(typeid(error)) + ": " + error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    text += " <- " + ErrorText(nested);
  } catch (...) {
    text += " <- unknown error";
  }
  return text;
}

}  // namespace quorvel::core
