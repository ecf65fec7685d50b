/*
 * Pins the encoding, signature and digest helpers to known inputs and outputs, and checks that
 * malformed input is refused instead of being repaired.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace vel::core {
namespace {

TEST(Crypto, Base64IsStrictStandard) {
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64Decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64Decode("").value(), "");
  // In order: missing padding, a space inside, a character of the URL alphabet, and padding in the
  // middle.
  for (const char* bad : {"aGVsbG8", "aGV sbG8=", "aGVsbG8-", "a=Vs"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Crypto, Ed25519VerifiesOnlyTheSignedBytes) {
  // RFC 8032 test vector 2 (one-byte message 0x72).
  auto pub = base64Decode("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=").value();
  auto sig = base64Decode(
                 "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+"
                 "vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==")
                 .value();
  EXPECT_TRUE(ed25519Verify(pub, "r", sig));
  EXPECT_FALSE(ed25519Verify(pub, "s", sig));
  // Without its first byte the key has 31 bytes instead of 32; that must come back as a plain
  // false.
  EXPECT_FALSE(ed25519Verify(pub.substr(1), "r", sig));
}

TEST(Crypto, HexAndDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each random byte becomes two hex digits, so 16 bytes give 32.
  EXPECT_EQ(randomHex(16).value().size(), 32u);
  EXPECT_TRUE(isLowerHex("0af9"));
  EXPECT_FALSE(isLowerHex("0AF9"));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shorter string is unequal even when it is a prefix of the other.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vel::core
