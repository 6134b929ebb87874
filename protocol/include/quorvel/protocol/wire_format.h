#pragma once
// Every constant of the tunnel's wire format, in one place: the device and the relay both take them from here.
// A frame is a kind byte, a 16-bit big-endian payload length and the payload; each payload's layout is given by
// its kind alone (no tags, no padding). Texts are a length byte then that many bytes of UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::protocol {

// The kind byte of a frame.
enum class MessageKind : std::uint8_t {
  Hello = 1,         // device to relay, first frame of a control connection: introduces the device
  Welcome = 2,       // relay to device: the hello was accepted; carries the public address
  Reject = 3,        // relay to device: the hello was refused; carries a reason
  OpenStream = 4,    // relay to device, on the control connection: a remote client waits for a stream
  AttachStream = 5,  // device to relay, first and only frame of a new connection: it carries that stream
  Ping = 6,          // either side: liveness probe
  Pong = 7,          // either side: answer to a Ping, echoing its value
};

// Carried by Reject. Any byte value is accepted on reading; 1, 2 and 3 are final for the device.
enum class RejectReason : std::uint8_t {
  Unexpected = 0,
  UnsupportedVersion = 1,
  IdentityConflict = 2,
  Banned = 3,
  RelayFull = 4,
  RateLimited = 5,
};

namespace wire {

// The only version this system speaks, carried in Hello.
inline constexpr std::uint8_t kProtocolVersion = 1;

// Fixed-size byte fields.
inline constexpr std::size_t kDeviceIdLength = 16;
inline constexpr std::size_t kSecretLength = 32;
inline constexpr std::size_t kTokenLength = 16;

// A short text: one length byte, so at most 255 bytes of UTF-8.
inline constexpr std::size_t kMaxTextLength = 255;

// Frame header: kind byte and 16-bit length.
inline constexpr std::size_t kFrameHeaderLength = 3;
// A receiver refuses longer payloads before reading them; no message needs more than 305 bytes.
inline constexpr std::size_t kMaxPayloadLength = 1024;

}  // namespace wire

// The protocol's two timings; the tunnel and the relay apply them, the channel does not.
struct ProtocolTimings {
  // Period of the device's Ping on the control connection.
  static constexpr std::chrono::seconds PingInterval{15};
  // Longest wait for any message from the peer, the reply to the hello included.
  static constexpr std::chrono::seconds IdleTimeout{45};
};

}  // namespace quorvel::protocol
