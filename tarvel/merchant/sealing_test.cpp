/*
 * Checks key parsing, sealing and opening against vectors computed outside this program, so an
 * error made the same way in seal and open would still show. Each test loads the vectors afresh
 * and builds its own DataKey, so no state passes between tests. Fixed nonces are used where the
 * exact output matters, and the default random source where only a round trip or a difference
 * does. The two table tests mark a refusal by an empty expected key or a non-empty error text.
 */
#include "tarvel/merchant/sealing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/files.h"
#include "common/hex.h"
#include "common/testdata_dir_test_support.h"
#include "tarvel/merchant/merchant_test_support.h"

namespace tarvel::merchant {
namespace {

// Key, nonce and sealed values computed with Python's `cryptography` package
// (scripts/gen_merchant_credential_vectors.py).
struct Vectors {
  // The declaration order matters: vectors() fills these fields by position, and as they are all
  // strings a swap would still compile.
  std::string key_hex, key_base64, nonce_hex, twofa_secret, twofa_sealed, webhook_secret, webhook_sealed, pass_phrase,
      pass_phrase_key_hex;
};

// A file that cannot be read is recorded as a failure, and the "{}" used in its place then makes
// at("sealing") throw, so the calling test ends there instead of running on empty vectors.
Vectors vectors() {
  auto text = common::read_file(std::filesystem::path(TESTDATA_DIR) / "credential_vectors.json", 1 << 16);
  EXPECT_TRUE(text.has_value());
  const auto v = boost::json::parse(text.value_or("{}")).as_object().at("sealing").as_object();
  const auto s = [&](const char* name) { return std::string(v.at(name).as_string()); };
  return {s("key_hex"),        s("key_base64"),     s("nonce_hex"),   s("twofa_secret"),       s("twofa_sealed"),
          s("webhook_secret"), s("webhook_sealed"), s("pass_phrase"), s("pass_phrase_key_hex")};
}

// Pass phrases are refused here, so `text` has to be a hex or base64 key; anything else is
// recorded as a failure and leaves the returned key absent.
DataKey key_of(std::string_view text) {
  DataKey key;
  EXPECT_TRUE(key.set(text, PassPhrase::refused).has_value());
  return key;
}

std::string text_of(const common::SecretString& secret) { return std::string(secret.view()); }

TEST(Sealing, SealedValuesEqualAnOutsideAesGcm) {
  const Vectors v = vectors();
  const DataKey key = key_of(v.key_hex);
  const std::pair<const SealedKind*, std::pair<std::string, std::string>> kinds[] = {
      {&kSealedTwoFASecret, {v.twofa_secret, v.twofa_sealed}},
      {&kSealedWebhookSecret, {v.webhook_secret, v.webhook_sealed}},
  };
  for (const auto& [kind, pair] : kinds) {
    const auto& [secret, sealed] = pair;
    // Built anew in each round, so both kinds are sealed with the nonce from the vectors, which is
    // what makes the output comparable byte for byte.
    testing::ScriptedRandom nonce(*common::from_hex(v.nonce_hex));
    // The added space and newline must be trimmed before encryption; left in, they would lengthen
    // the ciphertext and the comparison would fail.
    EXPECT_EQ(key.seal(*kind, " " + secret + "\n", nonce).value_or("error"), sealed) << kind->name;
    EXPECT_EQ(text_of(key.open(*kind, sealed).value_or(common::SecretString("error"))), secret) << kind->name;
  }
  EXPECT_EQ(v.twofa_sealed.size(), 93u);
  EXPECT_TRUE(v.twofa_sealed.starts_with("tarvel2fa:v1:"));
  // A value sealed as one kind is another kind's plain text, never its secret.
  EXPECT_EQ(text_of(*key.open(kSealedWebhookSecret, v.twofa_sealed)), v.twofa_sealed);
}

// Different spellings of one key must give the same 32 bytes, and near misses must be refused with
// the exact error text.
TEST(Sealing, KeyTextsOfOneKeyAgree) {
  const Vectors v = vectors();
  const std::string refusal(kKeyFormRefusal);
  struct Case {
    std::string text;
    PassPhrase pass_phrase;
    std::string key_hex;  // empty: refused with `error`
    std::string error;
  };
  // The 31 'p' characters are one byte short, so they are refused although pass phrases are
  // accepted. The 62 hex digits and the 44-character base64 text are long enough to count as pass
  // phrases, so those rows need PassPhrase::refused to reach the refusal.
  const Case cases[] = {
      {v.key_hex, PassPhrase::refused, v.key_hex, ""},
      {" " + common::to_hex(*common::from_hex(v.key_hex)) + " ", PassPhrase::refused, v.key_hex, ""},
      {"\t" + v.key_base64 + "\n", PassPhrase::refused, v.key_hex, ""},
      {v.pass_phrase, PassPhrase::accepted, v.pass_phrase_key_hex, ""},
      {v.pass_phrase, PassPhrase::refused, "", refusal},
      {std::string(31, 'p'), PassPhrase::accepted, "", refusal},
      {v.key_hex.substr(0, 62), PassPhrase::refused, "", refusal},  // 31 bytes of hex
      {"ICOzAhNbDhrtIXngUQ5jWzTcXxS5MOP6WBf6Xzn9Pp==", PassPhrase::refused, "", refusal},  // 31 bytes
      {"  ", PassPhrase::accepted, "", "empty data encryption key"},
  };
  for (const Case& c : cases) {
    auto key = normalize_data_encryption_key(c.text, c.pass_phrase);
    if (c.key_hex.empty()) {
      // A fatal assertion, because error() on the next line may only be read when there is no key.
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().message();
      EXPECT_EQ(common::to_hex(key->key.span()), c.key_hex) << c.text;
    }
  }
  EXPECT_EQ(normalize_data_encryption_key(v.pass_phrase, PassPhrase::accepted)->form, KeyTextForm::pass_phrase);
}

TEST(Sealing, SettingAKeyKeepsTheOldOneOnARefusal) {
  const Vectors v = vectors();
  DataKey key;
  EXPECT_EQ(*key.set(v.key_base64, PassPhrase::refused), KeyTextForm::base64);
  const std::string sealed = *key.seal(kSealedTwoFASecret, v.twofa_secret);
  // Nine characters are below the 32-byte minimum, so this is refused even with pass phrases
  // accepted.
  EXPECT_FALSE(key.set("too short", PassPhrase::accepted).has_value());
  // The value was sealed before the refused set, so opening it shows that the key bytes are
  // unchanged, not merely that some key is present.
  EXPECT_EQ(text_of(*key.open(kSealedTwoFASecret, sealed)), v.twofa_secret);
  EXPECT_EQ(*key.set(" ", PassPhrase::refused), std::nullopt);
  EXPECT_FALSE(key.present());
}

TEST(Sealing, SealingRules) {
  const Vectors v = vectors();
  const DataKey key = key_of(v.key_hex);
  // No random source is passed, so both calls draw from the default one and their nonces differ.
  const std::string first = *key.seal(kSealedTwoFASecret, v.twofa_secret);
  const std::string second = *key.seal(kSealedTwoFASecret, v.twofa_secret);
  EXPECT_NE(first, second);  // a fresh nonce each time
  EXPECT_EQ(text_of(*key.open(kSealedTwoFASecret, second)), v.twofa_secret);
  // The leading space shows that trimming comes before the prefix check; otherwise the value would
  // not be recognised and would be encrypted again.
  EXPECT_EQ(*key.seal(kSealedTwoFASecret, " " + first), first);  // never sealed twice
  EXPECT_EQ(*key.seal(kSealedTwoFASecret, "  "), "");
  EXPECT_EQ(*DataKey().seal(kSealedTwoFASecret, " " + v.twofa_secret + " "), v.twofa_secret);
}

TEST(Sealing, OpeningTable) {
  const Vectors v = vectors();
  const DataKey key = key_of(v.key_hex);
  const DataKey none;
  std::string altered = v.twofa_sealed;
  // The 80 characters after the prefix hold exactly 60 bytes, so the last one has no unused bits.
  // Swapping it still decodes but changes the tag, and the failure comes from authentication, not
  // from the decoder.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const DataKey* key;
    std::string stored;
    std::string secret;  // when opened
    std::string error;   // when refused (a prefix of the text)
  };
  // The rows follow the order of checks in open: prefix, key, base64, length, cipher. The bare
  // prefix decodes to 0 bytes and 11 characters to 8, both under the 12 of a nonce; 16 characters
  // give exactly 12, which passes the length check and leaves the cipher an empty input.
  const Case cases[] = {
      {&key, " " + v.twofa_secret + " ", v.twofa_secret, ""},
      {&none, v.twofa_secret, v.twofa_secret, ""},
      {&none, "tarvel2fa:v1", "tarvel2fa:v1", ""},  // 12 characters: plain
      {&key, "", "", ""},
      {&none, v.twofa_sealed, "", "encrypted 2FA secret present but no data encryption key configured"},
      {&key, "tarvel2fa:v1:", "", "encrypted 2FA secret payload too short"},
      {&key, "tarvel2fa:v1:AAAAAAAAAAA", "", "encrypted 2FA secret payload too short"},  // 8 bytes
      {&key, "tarvel2fa:v1:AAAA*AAA", "", "decode encrypted 2FA secret: illegal base64 data at input byte 4"},
      {&key, "tarvel2fa:v1:AAAAAAAAAAAAAAAA", "", "open encrypted 2FA secret: aead: "},  // nonce only
      {&key, altered, "", "open encrypted 2FA secret: aead: message authentication failed"},
  };
  for (const Case& c : cases) {
    auto opened = c.key->open(kSealedTwoFASecret, c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.stored << ": " << opened.error().message();
      EXPECT_EQ(text_of(*opened), c.secret);
    } else {
      ASSERT_FALSE(opened.has_value()) << c.stored;
      // Only the start is compared, so the nonce-only row does not fix what the cipher says after
      // "aead: ".
      EXPECT_TRUE(opened.error().message().starts_with(c.error)) << opened.error().message();
    }
  }
  // The decoder's and the cipher's errors stay attached as causes.
  for (const std::string& stored : {std::string("tarvel2fa:v1:AAAA*AAA"), altered}) {
    const auto refused = key.open(kSealedTwoFASecret, stored);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().cause(), nullptr);
    // Holds because open puts its own words in front of the cause's message and adds nothing after
    // it.
    EXPECT_TRUE(refused.error().message().ends_with(refused.error().cause()->message()));
  }
}

}  // namespace
}  // namespace tarvel::merchant
