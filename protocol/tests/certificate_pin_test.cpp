#include <gtest/gtest.h>

#include "quorvel/protocol/bytes.h"
#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/testing/certificates.h"

namespace quorvel::protocol {
namespace {

using testing::GenerateKey;
using testing::IssueCertificate;
using testing::SelfSigned;

class CertificatePinTest : public ::testing::Test {
 protected:
  testing::KeyPtr key = GenerateKey();
  testing::CertificatePtr certificate = SelfSigned(key.get(), "relay.test");
};

TEST_F(CertificatePinTest, PinIsBase64OfASha256) {
  std::string pin = ComputePin(certificate.get());
  // 32 bytes fill eleven groups of three, the last one short by a byte, and 11 * 4 gives 44
  // characters ending in one '='.
  EXPECT_EQ(pin.size(), 44u);
  EXPECT_EQ(FromBase64(pin).size(), 32u);
  EXPECT_TRUE(PinMatches(certificate.get(), pin));
}

TEST_F(CertificatePinTest, ReissuedCertificateWithTheSameKeyMatches) {
  testing::KeyPtr otherIssuerKey = GenerateKey();
  auto reissued = IssueCertificate(key.get(), "another.name", otherIssuerKey.get(), "Another Issuer", 77, 400);
  EXPECT_TRUE(PinMatches(reissued.get(), ComputePin(certificate.get())));
}

TEST_F(CertificatePinTest, CertificateWithAnotherKeyDoesNotMatch) {
  testing::KeyPtr otherKey = GenerateKey();
  // The name is the same as the fixture's, so only the key can make the difference.
  auto other = SelfSigned(otherKey.get(), "relay.test");
  EXPECT_FALSE(PinMatches(other.get(), ComputePin(certificate.get())));
}

TEST_F(CertificatePinTest, MissingCertificateOrEmptyPinNeverMatches) {
  std::string pin = ComputePin(certificate.get());
  EXPECT_FALSE(PinMatches(nullptr, pin));
  EXPECT_FALSE(PinMatches(nullptr, ""));
  EXPECT_FALSE(PinMatches(certificate.get(), ""));
}

TEST_F(CertificatePinTest, PinThatIsNotBase64RaisesInsteadOfReturningFalse) {
  std::string pin = ComputePin(certificate.get());
  std::string truncated = pin.substr(0, 43);
  for (const std::string& bad :
       std::vector<std::string>{truncated, std::string(44, '*'), "AAAA=AAA", "A===", "AA\n="}) {
    EXPECT_THROW(PinMatches(certificate.get(), bad), FormatError) << bad;
  }
  // A well-formed pin of the wrong length is simply no match.
  EXPECT_FALSE(PinMatches(certificate.get(), "AAAA"));
}

TEST(Base64Test, RoundTripsEveryTailLength) {
  // Lengths 0 to 7 cover each remainder modulo 3, both with and without whole groups before it.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    EXPECT_EQ(FromBase64(ToBase64(bytes)), bytes) << n;
  }
  EXPECT_EQ(ToBase64(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // The last byte 'b' needs 'Y' and the top two bits of 'g' (100000). 'h' is 100001, so its lowest
  // bit belongs to no byte.
  EXPECT_THROW(FromBase64("Zm9vYh=="), FormatError);  // non-zero bits under the padding
}

}  // namespace
}  // namespace quorvel::protocol
