/*
 * Gets a broken document out of the way without deleting it and puts errors into words. SetAside
 * picks a free name beside the file, renames it and logs either outcome with the path. The
 * describing functions give the reason as text that a caller can pass on.
 */
#include "quorvel/core/storage/json_file_store.h"

#include <chrono>
#include <cstdio>

#include "quorvel/core/services/file_log.h"
#include "quorvel/protocol/utc_time.h"

namespace quorvel::core {

std::filesystem::path SetAsidePathFor(const std::filesystem::path& path) {
  const std::string stamp = protocol::FormatUtcTime(std::chrono::system_clock::now(), protocol::UtcTimeForm::kFileName);
  std::filesystem::path target = path;
  target += std::string(".broken-") + stamp;
  // A second broken file within the same second keeps the first one too.
  for (int n = 2; std::filesystem::exists(target); ++n) {
    // Built from `path` again, as += would extend the name just tried: the endings run stamp,
    // stamp-2, stamp-3.
    target = path;
    target += std::string(".broken-") + stamp + "-" + std::to_string(n);
  }
  return target;
}

std::string DescribeJsonError(const json::JsonError& error) {
  if (const auto* parse = dynamic_cast<const json::Json::parse_error*>(&error)) {
    // The library's own parse message can quote the text it last read, so only the position is
    // told.
    return "not valid JSON (at byte " + std::to_string(parse->byte) + ")";
  }
  // Shape errors name types and fields, never values.
  std::string text = error.what();
  // Cuts the library's prefix: "[json.exception.type_error.302] type must be string" becomes "type
  // must be string".
  if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

std::string DescribeTooLarge(const FileTooLargeError& error) {
  return "it is " + std::to_string(error.Size()) + " bytes, more than the " + std::to_string(error.Limit()) +
         " a document may have";
}

SetAsideDocument SetAside(const std::filesystem::path& path, const std::string& reason) {
  SetAsideDocument result{path, SetAsidePathFor(path), reason};
  std::error_code error;
  std::filesystem::rename(path, result.movedTo, error);
  if (error) {
    FileLog::Write("A broken document could not be moved aside: " + path.string() + ": " + error.message());
    // An empty movedTo tells the caller that the file is still at its old path.
    result.movedTo.clear();
    return result;
  }
  FileLog::Write("A broken document was moved aside: " + path.string() + " -> " + result.movedTo.string() + " (" +
                 reason + ")");
  return result;
}

}  // namespace quorvel::core
