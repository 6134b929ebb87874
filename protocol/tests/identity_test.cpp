/*
 * Checks the byte-string values that name devices and streams, and the identity that joins a
 * device id with its secret. Values are created at random or parsed from hexadecimal text, then
 * compared, hashed and printed. The secret must stay out of the printed form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "quorvel/protocol/device_identity.h"
#include "quorvel/protocol/stream_token.h"

namespace quorvel::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DeviceIdentityTest, CreateGivesFreshRandomValuesOfTheProtocolSizes) {
  DeviceIdentity a = DeviceIdentity::Create();
  DeviceIdentity b = DeviceIdentity::Create();
  EXPECT_EQ(a.Id().View().size(), 16u);
  EXPECT_EQ(a.Secret().size(), 32u);
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_NE(a.Secret(), b.Secret());
  EXPECT_NE(a, b);
  auto [id, secret] = a.Deconstruct();
  EXPECT_EQ(DeviceIdentity(id, secret), a);
}

TEST(DeviceIdentityTest, TextFormShowsTheIdButNeverTheSecret) {
  // Repeating one byte means that a hexadecimal dump of the secret in either letter case would
  // contain "abab" or "ABAB", while the id contains neither.
  Bytes secret(32, 0xAB);
  DeviceIdentity identity(DeviceId::Parse("00112233445566778899aabbccddeeff"), secret);
  std::string text = identity.ToString();
  EXPECT_THAT(text, HasSubstr("00112233445566778899aabbccddeeff"));
  EXPECT_THAT(text, Not(HasSubstr("abab")));
  EXPECT_THAT(text, Not(HasSubstr("ABAB")));
  EXPECT_THAT(text, HasSubstr("byte[]"));
}

TEST(DeviceIdTest, ParseAcceptsBothLetterCasesAndRoundTripsTheTextForm) {
  DeviceId id = DeviceId::NewRandom();
  EXPECT_EQ(DeviceId::Parse(id.ToString()), id);
  std::string upper = id.ToString();
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DeviceId::Parse(upper), id);
  EXPECT_EQ(DeviceId::Parse("0aFf").Value(), (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(DeviceId::Parse("").Value(), Bytes{});
}

TEST(DeviceIdTest, ParseRefusesOddLengthAndNonHexText) {
  // Apart from "abc", these texts have an even number of bytes, so the length alone cannot explain
  // their refusal.
  for (const char* text : {"abc", "0g", "zz", "12 4", "0x12", "\xC3\xA9"}) {
    EXPECT_THROW(DeviceId::Parse(text), FormatError) << text;
  }
}

TEST(DeviceIdTest, HashCodeIsTheFirstFourBytesLittleEndian) {
  // Bytes 01 02 03 04 read from the low end give 0x04030201, and the fifth byte plays no part. The
  // result is signed, so four ff bytes give -1; three bytes are too few and raise.
  EXPECT_EQ(DeviceId::Parse("01020304ff").HashCode(), 0x04030201);
  EXPECT_EQ(DeviceId::Parse("ffffffff").HashCode(), -1);
  EXPECT_THROW(DeviceId::Parse("010203").HashCode(), InvalidOperationError);
  // Two equal ids built separately must hash and compare alike, or the set would keep both.
  std::unordered_set<DeviceId> set{DeviceId::Parse("01020304"), DeviceId::Parse("01020304")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(StreamTokenTest, HasTheSameShapeAsDeviceId) {
  StreamToken a = StreamToken::NewRandom();
  EXPECT_EQ(a.View().size(), 16u);
  EXPECT_NE(a, StreamToken::NewRandom());
  EXPECT_EQ(StreamToken(a.Value()), a);
  // A token can also be built from fewer than 16 bytes; the text form is lower-case hexadecimal.
  EXPECT_EQ(StreamToken(Bytes{0xDE, 0xAD}).ToString(), "dead");
}

}  // namespace
}  // namespace quorvel::protocol
