#pragma once
// The fixed texts of ProtocolException.
#include <string_view>

namespace quorvel::protocol::texts {

inline constexpr std::string_view kUnknownKind = "unknown message kind: ";  // followed by the kind's value
inline constexpr std::string_view kPayloadTooShort = "payload too short for its fields";
inline constexpr std::string_view kTextTooLong = "text longer than 255 UTF-8 bytes";
inline constexpr std::string_view kFrameTooLong = "frame payload longer than 1024 bytes";
// Only where payloads are read exactly (the relay):
inline constexpr std::string_view kTrailingBytes = "payload longer than its fields";
inline constexpr std::string_view kInvalidUtf8 = "text is not valid UTF-8";

}  // namespace quorvel::protocol::texts
