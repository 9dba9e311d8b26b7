/*
 * Checks HMAC-SHA256 and HMAC-SHA1 against published vectors held in tables, comparing results as
 * hex text, and then confirms how short keys are padded.
 */
#include "primitives/mac.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace primitives {
namespace {

common::Bytes repeat(std::uint8_t byte, std::size_t n) { return common::Bytes(n, byte); }
common::Bytes text(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// Shared by both vector tables; `want` is 64 hex digits for SHA-256 and 40 for SHA-1.
struct MacCase {
  const char* name;
  common::Bytes key;
  common::Bytes data;
  const char* want;
};

// RFC 4231 test cases 1, 2, 3, 6 and 7 (6 and 7 use keys longer than the block).
TEST(Mac, HmacSha256Rfc4231) {
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
      "be hashed before being used by the HMAC algorithm.";
  // The 131-byte keys exceed the 64-byte block and so take the path that hashes the key first; the
  // others are used as they are.
  const MacCase cases[] = {
      {"1", repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131), text(long_data), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const MacCase& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(common::to_hex(hmac_sha256(c.key, c.data)), c.want) << "case " << c.name;
  }
}

// RFC 2202 test cases 1, 2 and 6.
TEST(Mac, HmacSha1Rfc2202) {
  // The 80-byte key is again longer than SHA-1's 64-byte block.
  const MacCase cases[] = {
      {"1", repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"6", repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const MacCase& c : cases) {
    EXPECT_EQ(common::to_hex(hmac_sha1(c.key, c.data)), c.want) << "case " << c.name;
  }
}

// An empty key is a valid HMAC key (all-zero padding), distinct from a missing one.
TEST(Mac, EmptyKeyEqualsZeroKey) {
  // HMAC fills a short key with zeros up to 64 bytes, so no key and 32 zero bytes become the same
  // block.
  EXPECT_EQ(hmac_sha256({}, text("m")), hmac_sha256(repeat(0, 32), text("m")));
  // 64 zero bytes is the longest key for which this holds; 65 would be hashed first and give
  // another result. The message is empty here as well.
  EXPECT_EQ(hmac_sha1({}, {}), hmac_sha1(repeat(0, 64), {}));
}

}  // namespace
}  // namespace primitives
