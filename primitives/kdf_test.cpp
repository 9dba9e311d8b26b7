/*
 * Compares the derivation functions with known answers and checks that refused inputs give the
 * exact error text and a zeroed output. In the known-answer tables the length of the decoded hex
 * decides how many bytes are requested. The rejection tests fill the output with a non-zero byte
 * first, so finding zeros proves that the function wrote them.
 */
#include "primitives/kdf.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace primitives {
namespace {

// Both ends are included. The counter is an int because a uint8_t would wrap from 255 to 0 and the
// loop up to 0xff would never end.
common::Bytes range_bytes(std::uint8_t first, std::uint8_t last) {
  common::Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(std::uint8_t(b));
  return out;
}
common::Bytes hex(std::string_view s) { return common::from_hex(s).value(); }
common::Bytes text(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// RFC 5869 test cases 1 to 3 (3: empty salt and info).
TEST(Kdf, HkdfSha256Rfc5869) {
  struct Case {
    common::Bytes ikm, salt, info;
    const char* prk;
    const char* okm;
  };
  // The outputs are 42, 82 and 42 bytes long. None is a multiple of 32, so each case also checks
  // that the last HMAC block is cut short correctly.
  const Case cases[] = {
      {common::Bytes(22, 0x0b), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
       "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {common::Bytes(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prk);
    std::array<std::uint8_t, 32> prk;
    // Extract is checked on its own, so a mismatch shows which of the two steps went wrong.
    hkdf_sha256_extract(c.salt, c.ikm, prk);
    EXPECT_EQ(common::to_hex(prk), c.prk);
    const common::Bytes want = hex(c.okm);
    common::Bytes okm(want.size());
    ASSERT_TRUE(hkdf_sha256_expand(prk, c.info, okm).has_value());
    EXPECT_EQ(okm, want);
    // The combined call must give the same bytes as the two separate steps, including when salt
    // and info are empty.
    common::Bytes one_call(want.size());
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, one_call).has_value());
    EXPECT_EQ(one_call, want);
  }
}

TEST(Kdf, HkdfRejectsBadSizesAndZeroesOutput) {
  // The key's content does not matter here; each case takes its first prk_size bytes, so 32 is
  // enough for the longest.
  const common::Bytes prk(32, 1);
  struct Case {
    std::size_t prk_size, out_size;
    const char* error;  // nullptr: success
  };
  // The first two rows are the accepted extremes, 8160 bytes and none. The last two lie one step
  // outside: a 31-byte key and 8161 bytes of output.
  const Case cases[] = {
      {32, kHkdfSha256MaxOutput, nullptr},
      {32, 0, nullptr},
      {31, 32, "hkdf: pseudorandom key shorter than 32 bytes"},
      {32, kHkdfSha256MaxOutput + 1, "hkdf: output longer than 8160 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_size);
    common::Bytes out(c.out_size, 0xee);
    const auto status = hkdf_sha256_expand(common::ByteSpan(prk).first(c.prk_size), {}, out);
    // Accepted sizes are checked for status only; their bytes are not compared.
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_EQ(out, common::Bytes(c.out_size, 0));
    }
  }
}

// PBKDF2-HMAC-SHA256 known values: the RFC 6070 inputs with SHA-256, and RFC 7914 section 11.
TEST(Kdf, Pbkdf2HmacSha256KnownValues) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* want;
  };
  // The first three rows ask for 32 bytes, one SHA-256 block. The last asks for 64, so a second
  // block with its own block index has to be computed.
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
       "e30bd509112041d3a19783"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const common::Bytes want = hex(c.want);
    common::Bytes out(want.size());
    // ASSERT ends the test on an error, so the comparison below runs only on a completed
    // derivation.
    ASSERT_TRUE(pbkdf2_hmac_sha256(text(c.password), text(c.salt), c.iterations, out).has_value());
    EXPECT_EQ(out, want);
  }
}

TEST(Kdf, Pbkdf2RejectsZeroIterationsAndEmptyOutput) {
  common::Bytes out(16, 0xee);
  auto status = pbkdf2_hmac_sha256(text("p"), text("s"), 0, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "pbkdf2: iteration count must be positive");
  EXPECT_EQ(out, common::Bytes(16, 0));
  // One iteration is valid, so the only thing left to refuse is the empty output span.
  status = pbkdf2_hmac_sha256(text("p"), text("s"), 1, {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "pbkdf2: empty output");
}

TEST(Kdf, ScryptRfc7914) {
  struct Case {
    const char* password;
    const char* salt;
    ScryptCost cost;
    const char* want;
  };
  // The first row has an empty password and salt, which reach OpenSSL as zero-length parameters,
  // and needs 128 * 1 * 16 = 2048 bytes. The second needs 128 * 8 * 1024 bytes, or 1 MiB, and runs
  // 16 parallel blocks.
  const Case cases[] = {
      {"", "", {16, 1, 1},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628"
       "cf35e20c38d18906"},
      {"password", "NaCl", {1024, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d"
       "8360cbdfa2cc0640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const common::Bytes want = hex(c.want);
    common::Bytes out(want.size());
    ASSERT_TRUE(scrypt(text(c.password), text(c.salt), c.cost, out).has_value());
    EXPECT_EQ(out, want);
  }
}

TEST(Kdf, ScryptRefusesCostsOutsideItsBounds) {
  struct Case {
    ScryptCost cost;
    const char* error;
  };
  // 1000 is not a power of two, while 1 is one but too small. In the last row N, r and p are each
  // within their own limits, but 128 * 9 * 2^20 is 1.125 GiB, so only the memory bound refuses it.
  const Case cases[] = {
      {{1000, 8, 1}, "scrypt: N must be a power of two above 1"},
      {{1, 8, 1}, "scrypt: N must be a power of two above 1"},
      {{1024, 0, 1}, "scrypt: r and p must be positive"},
      {{std::uint64_t{1} << 21, 8, 1}, "scrypt: cost N=2097152 r=8 p=1 beyond the accepted bounds"},
      {{std::uint64_t{1} << 20, 9, 1}, "scrypt: cost N=1048576 r=9 p=1 beyond the accepted bounds"},
  };
  for (const Case& c : cases) {
    common::Bytes out(32, 0xAA);
    auto status = scrypt(text("p"), text("s"), c.cost, out);
    // Stopping here keeps the next line from reading an error out of a successful status.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(out, common::Bytes(32, 0));
  }
}

}  // namespace
}  // namespace primitives
