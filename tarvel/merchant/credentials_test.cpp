/*
 * Checks the credential functions against answers worked out elsewhere: a PBKDF2 vector from the
 * test data folder, the HOTP codes of RFC 4226 and a published SHA-256 digest. Scripted random
 * sources make salts, secrets and recovery codes predictable where a test compares exact text.
 * Other tests feed one function's result to another, as when a freshly drawn salt must reproduce
 * its hash, or when hotp supplies the codes that validate_totp judges.
 */
#include "tarvel/merchant/credentials.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <regex>

#include "common/expected_test_support.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/testdata_dir_test_support.h"
#include "primitives/totp.h"
#include "tarvel/merchant/merchant_test_support.h"

namespace tarvel::merchant {
namespace {

boost::json::object password_vector() {
  auto text = common::read_file(std::filesystem::path(TESTDATA_DIR) / "credential_vectors.json", 1 << 16);
  EXPECT_TRUE(text.has_value());
  // If the file cannot be read, the text falls back to "{}", and at() throws for the missing key,
  // so the test still fails rather than running on empty values.
  return boost::json::parse(text.value_or("{}")).as_object().at("password").as_object();
}

std::string text_of(const boost::json::value& value) { return std::string(value.as_string()); }

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return char(std::toupper(c)); });
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return char(std::tolower(c)); });
  return out;
}

// The base32 form of the RFC 4226 and RFC 6238 key "12345678901234567890".
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Credentials, PasswordHashEqualsAnOutsidePbkdf2) {
  const boost::json::object v = password_vector();
  const std::string password = text_of(v.at("password"));
  const std::string salt = text_of(v.at("salt_hex"));
  const std::string hash = text_of(v.at("hash_hex"));
  // Stops here on a differing iteration count, which would otherwise show up below as an
  // unexplained hash mismatch.
  ASSERT_EQ(v.at("iterations").as_int64(), kPasswordIterations);

  // Blanks around the password never change its hash; a salt is read in either letter case.
  auto derived = derive_password_hash(" \t" + password + "\n", " " + salt + " ");
  ASSERT_TRUE(derived.has_value()) << derived.error().message();
  EXPECT_EQ(derived->hash_hex, hash);
  EXPECT_EQ(derived->salt_hex, " " + salt + " ");  // returned as given

  EXPECT_TRUE(verify_password(password, " " + hash + "\n", salt));
  EXPECT_TRUE(verify_password(password, hash, upper(salt)));
  // From here on each call spoils one input. A shortened or lengthened stored hash must fail
  // although the shared digits agree.
  EXPECT_FALSE(verify_password(password + "!", hash, salt));
  EXPECT_FALSE(verify_password(password, hash.substr(0, 62), salt));  // another length
  EXPECT_FALSE(verify_password(password, hash + "00", salt));
  // A salt that cannot be decoded and a password below the minimum length make the derivation
  // fail, and verify_password reports that as false instead of passing on an error.
  EXPECT_FALSE(verify_password(password, hash, "not hex"));
  EXPECT_FALSE(verify_password("short", hash, salt));
}

TEST(Credentials, PasswordLengthCountsBytesAfterTrimming) {
  // Thirteen characters as typed but nine after trimming, one short of the minimum.
  EXPECT_EQ(common::testing::error_of(derive_password_hash("  123456789  ", "00")).message(),
            "password must be at least 10 characters");
  EXPECT_EQ(common::testing::error_of(derive_password_hash("", "")).message(),
            "password must be at least 10 characters");
  // Ten bytes pass the length check, so the salt's error comes through. It is compared with
  // from_hex's own message, which leaves the wording to the decoder.
  EXPECT_EQ(common::testing::error_of(derive_password_hash("1234567890", "zz")).message(),
            common::testing::error_of(common::from_hex("zz")).message());

  // One byte more passes; a blank salt draws 16 fresh bytes, and that salt gives the hash again.
  testing::ScriptedRandom random(common::Bytes(16, 0xab));
  auto fresh = derive_password_hash("  1234567890  ", "", random);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->salt_hex, "abababababababababababababababab");
  // The returned salt text is passed back in, as a later login would do, so no random source is
  // needed this time.
  auto again = derive_password_hash("1234567890", fresh->salt_hex);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->hash_hex, fresh->hash_hex);
  EXPECT_EQ(again->hash_hex.size(), 64u);
}

// RFC 7914 section 11 lists no PBKDF2-HMAC-SHA-256 single-round answer; this one is hashlib's.
TEST(Credentials, Pbkdf2CountsRoundsBelowOneAsOne) {
  const std::string one_round = "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  for (const std::int64_t rounds : {1, 0, -5}) {
    EXPECT_EQ(common::to_hex(pbkdf2_sha256(common::as_bytes("password"), common::as_bytes("salt"), rounds, 32)),
              one_round)
        << rounds;
  }
  // One SHA-256 block holds 32 bytes, so a length of 7 takes part of a block and a length of 0
  // takes none.
  EXPECT_EQ(pbkdf2_sha256(common::as_bytes("password"), common::as_bytes("salt"), 1, 7).size(), 7u);
  EXPECT_TRUE(pbkdf2_sha256(common::as_bytes("password"), common::as_bytes("salt"), 1, 0).empty());
}

TEST(Credentials, HotpOfABase32SecretMatchesRfc4226) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314"};
  for (std::uint64_t counter = 0; counter < 5; ++counter) {
    // On failure value_or supplies "error", which equals no code, so the mismatch is reported
    // instead of an exception ending the test.
    EXPECT_EQ(hotp(kRfcSecret, counter).value_or("error"), want[counter]);
  }
  EXPECT_EQ(hotp(" " + lower(kRfcSecret) + " ", 0).value_or("error"), "755224");
  // The 32 characters already hold 160 bits, which is 20 whole bytes. The added "=" signs are
  // refused, not skipped.
  EXPECT_FALSE(hotp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======", 0).has_value());
  // The digit 1 is not in the base32 alphabet.
  EXPECT_FALSE(hotp("GEZDGNBV1", 0).has_value());
}

TEST(Credentials, TotpAcceptsTheNeighbouringStepsOnly) {
  // With 30-second steps this time lies ten seconds into step 60,000,000.
  const common::Time now = common::Time::from_unix(1'800'000'010);
  const std::uint64_t step = primitives::totp_step(now.unix_seconds());
  // A TOTP code is the HOTP code with the time step as its counter. A negative offset works
  // through unsigned wrap-around: adding -1 gives step - 1.
  const auto code_at = [&](std::int64_t offset) { return *hotp(kRfcSecret, step + offset); };
  struct Case {
    std::string secret, code;
    bool accepted;
  };
  // Steps 59,999,999 to 60,000,001 are accepted, and two steps away on either side is refused. The
  // later rows vary the spelling: blanks around the code and a lower-case secret are fine, while
  // padding, a blank code or an empty secret fails.
  const Case cases[] = {
      {std::string(kRfcSecret), code_at(-1), true},
      {std::string(kRfcSecret), code_at(0), true},
      {std::string(kRfcSecret), code_at(1), true},
      {std::string(kRfcSecret), code_at(-2), false},
      {std::string(kRfcSecret), code_at(2), false},
      {std::string(kRfcSecret), " " + code_at(0) + "\t", true},
      {lower(kRfcSecret), code_at(0), true},
      {std::string(kRfcSecret) + "=", code_at(0), false},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======", code_at(0), false},
      {std::string(kRfcSecret), "", false},
      {std::string(kRfcSecret), "  ", false},
      {"", code_at(0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_totp(c.secret, c.code, now), c.accepted) << "'" << c.secret << "' '" << c.code << "'";
  }
}

TEST(Credentials, RandomBase32SecretsHaveNoPadding) {
  // Twenty zero bytes are 160 zero bits, or 32 groups of five, and each group encodes as "A".
  testing::ScriptedRandom random(common::Bytes(20, 0));
  EXPECT_EQ(random_base32(20, random).view(), std::string(32, 'A'));
  // The system's random source cannot be predicted, so just the length and the alphabet are
  // checked. The text is copied before the temporary secret is destroyed.
  const std::string secret(random_base32(20).view());
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST(Credentials, RecoveryCodesAreUniformSortedGroupsOfFourDigits) {
  // A draw at or above the largest multiple of 10,000 below 2^64 would favour small groups: it is
  // drawn again instead of being reduced.
  testing::ScriptedRandom random({});
  // The largest multiple of 10,000 below 2^64 is 18,446,744,073,709,550,000. The first draw, 2^64
  // - 1, lies above it and is thrown away; 20,007 then leaves 7, and 42 stays 42.
  random.draw(~std::uint64_t{0}).draw(20'007).draw(42);
  EXPECT_EQ(crypto_recovery_code(random), "0007-0042");

  for (const int count : {0, -3}) {
    const std::vector<std::string> codes = generate_recovery_codes(count);
    ASSERT_EQ(codes.size(), 8u) << count;
    EXPECT_TRUE(std::ranges::is_sorted(codes));
    for (const std::string& code : codes) EXPECT_TRUE(std::regex_match(code, std::regex(R"(^\d{4}-\d{4}$)"))) << code;
  }
  EXPECT_EQ(generate_recovery_codes(3).size(), 3u);

  // Three spellings must meet in one hash: with the dash, without it, and with a stray second dash
  // and a trailing blank.
  const std::string stored = hash_recovery_code("0123-4567");
  EXPECT_EQ(stored, hash_secret("01234567"));
  EXPECT_EQ(hash_recovery_code(" 01234567\n"), stored);
  EXPECT_EQ(hash_recovery_code("0123-45-67 "), stored);
}

TEST(Credentials, BearerSecretsAndAddressesHaveOneForm) {
  // SHA-256 of "abc" (FIPS 180-2).
  EXPECT_EQ(hash_secret(" abc\n"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(normalize_email("  Ann.Owner@Shop.EXAMPLE \t"), "ann.owner@shop.example");
  // Lower-casing limited to ASCII would leave the "Ä" as it is and give this address a second
  // stored form.
  EXPECT_EQ(normalize_email("ÄRGER@Example.de"), "ärger@example.de");
}

}  // namespace
}  // namespace tarvel::merchant
