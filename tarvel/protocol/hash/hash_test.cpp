/*
 * Pins the hash functions to fixed digests and checks the domain and hex helpers against simpler
 * building blocks.
 */
#include "tarvel/protocol/hash/hash.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"

namespace tarvel::hash {
namespace {

using common::as_bytes;
using common::to_hex;
using common::testing::error_of;

TEST(Hash, KnownDigests) {
  // Double SHA-256 of the empty input and of "abc"; RIPEMD-160 of SHA-256 of the empty input.
  EXPECT_EQ(to_hex(hash256d({})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(to_hex(hash256d(as_bytes("abc"))),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(to_hex(hash160({})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

TEST(Hash, DomainIsHashedDirectlyInFrontOfTheData) {
  // As a byte array this is exactly five bytes, with just the one zero that is written.
  const std::uint8_t domain[] = {'T', 'X', 'I', 'D', 0};
  common::ByteWriter joined;
  joined.bytes(domain).text("payload");
  // Equal to hashing the joined bytes, so no separator or length is mixed in between.
  EXPECT_EQ(hash256d_domain(domain, as_bytes("payload")), hash256d(joined.view()));
  // The trailing zero byte is part of the domain.
  EXPECT_NE(hash256d_domain(common::ByteSpan(domain).first(4), as_bytes("payload")),
            hash256d_domain(domain, as_bytes("payload")));
}

TEST(ParseHex32Le, KeepsOrderAndChecksLength) {
  const std::string text = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto parsed = parse_hex32_le(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_hex(*parsed), text);

  // The remaining 62 digits still decode, to 31 bytes, so only the length check can fail.
  auto short_text = parse_hex32_le(text.substr(2));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().message(), "hash hex must be 32 bytes");

  // The text keeps its 64 characters, so the failure comes from the digits. The expected message
  // is taken from the decoder itself and stays right if its wording changes.
  auto not_hex = parse_hex32_le("zz" + text.substr(2));
  ASSERT_FALSE(not_hex);
  EXPECT_EQ(not_hex.error().message(), error_of(common::from_hex("zz")).message());
}

}  // namespace
}  // namespace tarvel::hash
