#pragma once
// The fixed texts of ProtocolException.
#include <string_view>

namespace quorvel::protocol::texts {

inline constexpr std::string_view kUnknownKind = "unknown message kind: ";  // followed by the kind's value
inline constexpr std::string_view kPayloadTooShort = "payload too short for its fields";
inline constexpr std::string_view kTextTooLong = "text longer than 255 UTF-8 bytes";
inline constexpr std::string_view kFrameTooLong = "frame payload longer than 1024 bytes";

}  // namespace quorvel::protocol::texts
