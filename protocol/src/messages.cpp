/*
 * Turns protocol messages into payload bytes and back, and into text for printing. Writing visits
 * the variant and calls the held type's WritePayload; Decode goes the other way, with ReadMessage
 * choosing the type by kind and taking the fields in the order they were written. The kind is not
 * written into the payload, so it has to travel beside it. A change to a WritePayload therefore
 * needs the same change in its ReadMessage case.
 */
#include "quorvel/protocol/messages.h"

#include <sstream>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/payload_reader.h"
#include "quorvel/protocol/protocol_texts.h"

namespace quorvel::protocol {
namespace {

// Merges several lambdas into one visitor, so that std::visit picks the overload by the type the
// variant holds.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string ToString(MessageKind kind) {
  // Without a default case, a compiler that warns about switches can point out an enumerator added
  // without a name.
  switch (kind) {
    case MessageKind::Hello: return "Hello";
    case MessageKind::Welcome: return "Welcome";
    case MessageKind::Reject: return "Reject";
    case MessageKind::OpenStream: return "OpenStream";
    case MessageKind::AttachStream: return "AttachStream";
    case MessageKind::Ping: return "Ping";
    case MessageKind::Pong: return "Pong";
  }
  return std::to_string(static_cast<int>(kind));
}

std::string ToString(RejectReason reason) {
  switch (reason) {
    case RejectReason::Unexpected: return "Unexpected";
    case RejectReason::UnsupportedVersion: return "UnsupportedVersion";
    case RejectReason::IdentityConflict: return "IdentityConflict";
    case RejectReason::Banned: return "Banned";
    case RejectReason::RelayFull: return "RelayFull";
    case RejectReason::RateLimited: return "RateLimited";
  }
  // Decoding casts the reason byte unchecked, so a value with no name here is possible and prints
  // as its number, for example 200.
  return std::to_string(static_cast<int>(reason));
}

std::ostream& operator<<(std::ostream& os, MessageKind kind) { return os << ToString(kind); }
std::ostream& operator<<(std::ostream& os, RejectReason reason) { return os << ToString(reason); }

void Hello::WritePayload(PayloadWriter& writer) const {
  writer.WriteByte(version);
  writer.WriteBytes(deviceId.View());
  // The reader takes exactly wire::kSecretLength bytes and expects no length before them, so a
  // secret of any other size would misplace the client version after it.
  writer.WriteBytes(secret);
  writer.WriteString(clientVersion);
}

void Welcome::WritePayload(PayloadWriter& writer) const {
  writer.WriteUInt16(port);
  writer.WriteString(host);
}

void Reject::WritePayload(PayloadWriter& writer) const { writer.WriteByte(static_cast<std::uint8_t>(reason)); }
void OpenStream::WritePayload(PayloadWriter& writer) const { writer.WriteBytes(token.View()); }
void AttachStream::WritePayload(PayloadWriter& writer) const { writer.WriteBytes(token.View()); }
void Ping::WritePayload(PayloadWriter& writer) const { writer.WriteInt64(value); }
void Pong::WritePayload(PayloadWriter& writer) const { writer.WriteInt64(value); }

MessageKind Kind(const ProtocolMessage& message) {
  // The kind follows from the held type's kKind constant. The decay is needed because m is a const
  // reference, and a reference type has no members to name.
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kKind; }, message);
}

void WritePayload(const ProtocolMessage& message, PayloadWriter& writer) {
  std::visit([&writer](const auto& m) { m.WritePayload(writer); }, message);
}

namespace {

ProtocolMessage ReadMessage(MessageKind kind, PayloadReader& reader, Decoding decoding) {
  // Exact decoding refuses text that is not valid UTF-8; otherwise the text goes through
  // SanitizeUtf8 and is accepted.
  auto readText = [&] { return decoding == Decoding::kExact ? reader.ReadExactString() : reader.ReadString(); };
  switch (kind) {
    case MessageKind::Hello: {
      auto version = reader.ReadByte();
      DeviceId id(reader.ReadBytes(wire::kDeviceIdLength));
      Bytes secret = reader.ReadBytes(wire::kSecretLength);
      std::string clientVersion = readText();
      return Hello{version, std::move(id), std::move(secret), std::move(clientVersion)};
    }
    case MessageKind::Welcome: {
      auto port = reader.ReadUInt16();
      return Welcome{port, readText()};
    }
    case MessageKind::Reject: return Reject{static_cast<RejectReason>(reader.ReadByte())};
    case MessageKind::OpenStream: return OpenStream{StreamToken(reader.ReadBytes(wire::kTokenLength))};
    case MessageKind::AttachStream: return AttachStream{StreamToken(reader.ReadBytes(wire::kTokenLength))};
    case MessageKind::Ping: return Ping{reader.ReadInt64()};
    case MessageKind::Pong: return Pong{reader.ReadInt64()};
  }
  // Reached by a kind byte that matches no enumerator, since Decode casts the raw number without a
  // check.
  throw ProtocolException(std::string(texts::kUnknownKind) + std::to_string(static_cast<int>(kind)));
}

}  // namespace

// Throws ProtocolException for an unknown kind or a payload that is too short. Only kExact also
// refuses bytes left over: a Ping takes 8 bytes, so with a payload of 9 it fails under kExact and
// otherwise decodes with the last byte ignored.
ProtocolMessage Decode(std::uint8_t kind, ByteView payload, Decoding decoding) {
  PayloadReader reader(payload);
  ProtocolMessage message = ReadMessage(static_cast<MessageKind>(kind), reader, decoding);
  if (decoding == Decoding::kExact && reader.Remaining() != 0) {
    throw ProtocolException(std::string(texts::kTrailingBytes));
  }
  return message;
}

std::string ToString(const ProtocolMessage& message) {
  std::ostringstream os;
  std::visit(
      Overloaded{
          [&](const Hello& m) {
            // The version is converted to int because a byte would be streamed as a character. Of
            // the secret only the size is shown, which keeps its bytes out of the text.
            os << "Hello { Kind = Hello, Version = " << int(m.version) << ", DeviceId = " << m.deviceId
               << ", Secret = byte[" << m.secret.size() << "], ClientVersion = " << m.clientVersion << " }";
          },
          [&](const Welcome& m) {
            os << "Welcome { Kind = Welcome, Port = " << m.port << ", Host = " << m.host << " }";
          },
          [&](const Reject& m) { os << "Reject { Kind = Reject, Reason = " << m.reason << " }"; },
          [&](const OpenStream& m) { os << "OpenStream { Kind = OpenStream, Token = " << m.token << " }"; },
          [&](const AttachStream& m) { os << "AttachStream { Kind = AttachStream, Token = " << m.token << " }"; },
          [&](const Ping& m) { os << "Ping { Kind = Ping, Value = " << m.value << " }"; },
          [&](const Pong& m) { os << "Pong { Kind = Pong, Value = " << m.value << " }"; },
      },
      message);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ProtocolMessage& message) { return os << ToString(message); }

}  // namespace quorvel::protocol
