#pragma once
// The seven messages of the tunnel protocol. A frame carries a kind byte and the payload of one of them;
// every payload layout is given by its kind alone (no tags, no padding).
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/device_id.h"
#include "quorvel/protocol/payload_writer.h"
#include "quorvel/protocol/stream_token.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::protocol {

std::string ToString(MessageKind kind);
std::string ToString(RejectReason reason);  // member name, or the number when it names no member
std::ostream& operator<<(std::ostream& os, MessageKind kind);
std::ostream& operator<<(std::ostream& os, RejectReason reason);

// Device to relay, first frame of a control connection: introduces the device.
struct Hello {
  static constexpr MessageKind kKind = MessageKind::Hello;
  std::uint8_t version = 0;
  DeviceId deviceId;
  Bytes secret;
  std::string clientVersion;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Relay to device: the hello was accepted; remote clients reach the device at host:port.
struct Welcome {
  static constexpr MessageKind kKind = MessageKind::Welcome;
  std::uint16_t port = 0;
  std::string host;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Relay to device: the hello was refused.
struct Reject {
  static constexpr MessageKind kKind = MessageKind::Reject;
  RejectReason reason = RejectReason::Unexpected;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const Reject&, const Reject&) = default;
};

// Relay to device: a remote client arrived; open a stream connection for this token.
struct OpenStream {
  static constexpr MessageKind kKind = MessageKind::OpenStream;
  StreamToken token;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const OpenStream&, const OpenStream&) = default;
};

// Device to relay, first and only frame of a stream connection: it carries the stream of this token.
struct AttachStream {
  static constexpr MessageKind kKind = MessageKind::AttachStream;
  StreamToken token;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const AttachStream&, const AttachStream&) = default;
};

// Either side: liveness probe; the value is the sender's choice.
struct Ping {
  static constexpr MessageKind kKind = MessageKind::Ping;
  std::int64_t value = 0;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Either side: answer to a Ping, echoing its value.
struct Pong {
  static constexpr MessageKind kKind = MessageKind::Pong;
  std::int64_t value = 0;
  void WritePayload(PayloadWriter& writer) const;
  friend bool operator==(const Pong&, const Pong&) = default;
};

using ProtocolMessage = std::variant<Hello, Welcome, Reject, OpenStream, AttachStream, Ping, Pong>;

MessageKind Kind(const ProtocolMessage& message);
void WritePayload(const ProtocolMessage& message, PayloadWriter& writer);

// How strictly a receiver reads payloads. The device reads leniently: bytes after the last field are ignored and
// malformed UTF-8 becomes U+FFFD. The relay, which faces the internet, reads exactly: such a payload is a
// ProtocolException.
enum class Decoding { kLenient, kExact };

// Builds a message from a kind byte and its payload.
ProtocolMessage Decode(std::uint8_t kind, ByteView payload, Decoding decoding = Decoding::kLenient);

// Diagnostic text: type name, kind and fields; byte arrays only as their length.
std::string ToString(const ProtocolMessage& message);
std::ostream& operator<<(std::ostream& os, const ProtocolMessage& message);

}  // namespace quorvel::protocol
