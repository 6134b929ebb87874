#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/messages.h"
#include "quorvel/protocol/payload_reader.h"
#include "quorvel/protocol/utf8_text.h"

namespace quorvel::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts upwards from first, so Seq(0x10, 16) runs from 0x10 to 0x1F. Different starts for id and
// secret make swapped or shifted fields visible.
Bytes Seq(std::uint8_t first, std::size_t count) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct WireCase {
  const char* name;
  ProtocolMessage message;
  Bytes frame;  // written out by hand: kind, length (big-endian), payload
};

std::vector<WireCase> WireCases() {
  return {
      {"Hello", Hello{1, DeviceId(Seq(0x10, 16)), Seq(0x40, 32), "1.2"},
       Concat({{0x01, 0x00, 0x35, 0x01}, Seq(0x10, 16), Seq(0x40, 32), {0x03, '1', '.', '2'}})},
      {"Welcome",
       Welcome{8080, "r.example"},
       {0x02, 0x00, 0x0C, 0x1F, 0x90, 0x09, 'r', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
      {"Reject", Reject{RejectReason::IdentityConflict}, {0x03, 0x00, 0x01, 0x02}},
      {"OpenStream", OpenStream{StreamToken(Seq(0xA0, 16))}, Concat({{0x04, 0x00, 0x10}, Seq(0xA0, 16)})},
      {"AttachStream", AttachStream{StreamToken(Seq(0xB0, 16))}, Concat({{0x05, 0x00, 0x10}, Seq(0xB0, 16)})},
      {"Ping", Ping{256}, {0x06, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"PongNegative", Pong{-2}, {0x07, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
}

TEST(MessagesTest, EveryKindHasItsHandWrittenWireBytesAndDecodesBack) {
  for (const auto& c : WireCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeFrame(c.message), c.frame);
    // Decode takes the kind and the payload separately, so the 3-byte header is cut off here.
    ByteView payload = ByteView(c.frame).subspan(3);
    ProtocolMessage decoded = Decode(c.frame[0], payload);
    EXPECT_EQ(decoded, c.message);
    EXPECT_EQ(static_cast<std::uint8_t>(Kind(decoded)), c.frame[0]);
  }
}

TEST(MessagesTest, HelloPayloadLengthsFollowTheClientVersionText) {
  // With no text the payload is 1 + 16 + 32 + 1 = 50 bytes, and the last is the text length, 0.
  Hello hello{1, DeviceId(Seq(0, 16)), Seq(0, 32), ""};
  PayloadWriter empty;
  hello.WritePayload(empty);
  EXPECT_EQ(empty.WrittenBytes().size(), 50u);
  EXPECT_EQ(empty.WrittenBytes().back(), 0);

  // 255 is the most that a one-byte length can express, giving 50 + 255 = 305 bytes.
  hello.clientVersion = std::string(255, 'v');
  PayloadWriter longest;
  hello.WritePayload(longest);
  EXPECT_EQ(longest.WrittenBytes().size(), 305u);

  std::string twoByteChars;
  // 128 two-byte characters make 256 bytes, one too many although the character count is small.
  for (int i = 0; i < 128; ++i) twoByteChars += "\xC3\xA9";
  for (const std::string& tooLong : {std::string(256, 'v'), twoByteChars}) {
    hello.clientVersion = tooLong;
    PayloadWriter writer;
    EXPECT_THROW(hello.WritePayload(writer), ProtocolException);
  }
}

TEST(MessagesTest, WriteStringAppendsNothingWhenTheTextIsTooLong) {
  PayloadWriter writer;
  // The byte written first gives a known size, so a stray length byte or part of the text would
  // raise it above 1.
  writer.WriteByte(7);
  EXPECT_THROW(writer.WriteString(std::string(256, 'x')), ProtocolException);
  EXPECT_EQ(writer.WrittenBytes().size(), 1u);
}

TEST(MessagesTest, DecodeEdgeCases) {
  EXPECT_EQ(Decode(6, Bytes{0, 0, 0, 0, 0, 0, 1, 0}), ProtocolMessage(Ping{256}));
  EXPECT_EQ(Decode(6, Bytes{0, 0, 0, 0, 0, 0, 1, 0, 9}), ProtocolMessage(Ping{256}));  // trailing byte ignored
  EXPECT_EQ(Decode(2, Bytes{0x1F, 0x90, 0x00}), ProtocolMessage(Welcome{8080, ""}));
  // A reason without a name is kept as its number, so the receiver can still print what was sent.
  auto reject = std::get<Reject>(Decode(3, Bytes{0xFF}));
  EXPECT_EQ(static_cast<int>(reject.reason), 255);
  EXPECT_EQ(ToString(reject.reason), "255");
}

TEST(MessagesTest, MalformedPayloadsRaiseProtocolException) {
  struct Case {
    std::uint8_t kind;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {6, Bytes(7)},                 // short integer
      {7, {}},                       // empty
      {3, {}},                       // reject without its reason
      {2, {0x1F, 0x90, 0x05, 'a'}},  // text length beyond the payload
      {1, Bytes(49)},                // hello without its text length byte
      {4, Bytes(15)},                // short token
      {5, Bytes(15)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Decode(c.kind, c.payload), ProtocolException) << int(c.kind);
  }
}

TEST(MessagesTest, UnknownKindsNameTheirValue) {
  // 0 and 8 lie just outside the known kinds 1 to 7. The payload has eight bytes, enough for an
  // integer, so the kind is what must be refused.
  for (int kind : {0, 8, 9, 255}) {
    try {
      Decode(static_cast<std::uint8_t>(kind), Bytes(8));
      ADD_FAILURE() << kind;
    } catch (const ProtocolException& e) {
      EXPECT_THAT(e.what(), ::testing::EndsWith(std::to_string(kind)));
    }
  }
}

TEST(MessagesTest, InvalidUtf8IsReplacedNotReported) {
  auto welcome = std::get<Welcome>(Decode(2, Bytes{0, 1, 4, 'a', 0xFF, 0xC3, 'b'}));
  EXPECT_EQ(welcome.host,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(SanitizeUtf8("\xE2\x82\xAC"), "\xE2\x82\xAC");                          // a whole euro sign stays
  EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(SanitizeUtf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");                          // truncated sequence
}

// The relay reads exactly: what the device's lenient reading lets pass is an error there.
TEST(MessagesTest, ExactDecodingRefusesTrailingBytesAndMalformedText) {
  const Bytes hello = Concat({{0x01}, Seq(0x10, 16), Seq(0x40, 32), {0x02, 'v', '1'}});
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"nine-byte ping", 6, Bytes(9)},
      {"hello with a byte after its text", 1, Concat({hello, {0x00}})},
      {"hello whose text is not UTF-8", 1, Concat({{0x01}, Seq(0x10, 16), Seq(0x40, 32), {0x02, 0xC3, 0x28}})},
      {"welcome whose host is not UTF-8", 2, {0x1F, 0x90, 0x01, 0xFF}},
      {"reject with two bytes", 3, {0x01, 0x00}},
      {"attach with seventeen bytes", 5, Bytes(17)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Decode(c.kind, c.payload, Decoding::kExact), ProtocolException) << c.name;
    EXPECT_NO_THROW(Decode(c.kind, c.payload, Decoding::kLenient)) << c.name;
  }
  EXPECT_EQ(std::get<Hello>(Decode(1, hello, Decoding::kExact)).clientVersion, "v1");
  EXPECT_EQ(std::get<Hello>(
                Decode(1, Concat({{0x01}, Seq(0x10, 16), Seq(0x40, 32), {0x03, 0xE2, 0x82, 0xAC}}), Decoding::kExact))
                .clientVersion,
            "\xE2\x82\xAC");
}

TEST(MessagesTest, TextFormShowsIdsInHexAndSecretsOnlyByLength) {
  // 0x5A is "5a" in hexadecimal and 'Z' as a character, so the secret would be noticed in either
  // form.
  Hello hello{1, DeviceId(Seq(0xA0, 16)), Bytes(32, 0x5A), "v1"};
  std::string text = ToString(ProtocolMessage(hello));
  EXPECT_THAT(text, HasSubstr("Hello"));
  EXPECT_THAT(text, HasSubstr("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
  EXPECT_THAT(text, HasSubstr("byte[32]"));
  EXPECT_THAT(text, Not(HasSubstr("5a5a")));
  EXPECT_THAT(text, Not(HasSubstr("ZZ")));
  EXPECT_THAT(ToString(ProtocolMessage(Reject{RejectReason::Banned})), HasSubstr("Banned"));
}

}  // namespace
}  // namespace quorvel::protocol
