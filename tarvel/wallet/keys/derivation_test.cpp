/*
 * Checks key derivation against stored vectors, then its stream, its refusals and the filling in
 * of missing ML-KEM keys. The vectors pin the exact output, since a changed derivation would give
 * existing mnemonics different keys. Sources of randomness are passed in by the tests that need
 * one.
 */
#include "tarvel/wallet/keys/derivation.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// The static copy lives to the end of the program, so tests can take its address for the params
// argument.
const params::ChainParams& mainnet() {
  static const params::ChainParams chain = *params::active(params::empty_env());
  return chain;
}

// Hashes the decoded bytes, not the hex text, so the vectors can hold a short digest in place of a
// long public key.
std::string sha256_of_hex(std::string_view hex) { return common::to_hex(primitives::sha256(*common::from_hex(hex))); }

TEST(Derivation, KnownAnswersFromAnIndependentGenerator) {
  for (const auto& vector : testing::wallet_vectors().at("wallets").as_array()) {
    const auto entropy = *common::from_hex(testing::text_of(vector.at("entropy")));
    SCOPED_TRACE(testing::text_of(vector.at("entropy")));
    auto config = create_ring_wallet_config_from_entropy(&mainnet(), entropy);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(secret_text(config->mnemonic), testing::text_of(vector.at("mnemonic")));
    EXPECT_EQ(sha256_of_hex(config->pqc_pub_hex), testing::text_of(vector.at("pqc_pub_sha256")));
    EXPECT_EQ(secret_text(config->mlkem_priv_hex), testing::text_of(vector.at("mlkem_priv_hex")));
    EXPECT_EQ(sha256_of_hex(config->mlkem_pub_hex), testing::text_of(vector.at("mlkem_pub_sha256")));
    EXPECT_EQ(config->address, testing::text_of(vector.at("address")));
    // The vectors are not consulted for the Dilithium2 private key. Its length is checked here,
    // and the comparison with the restored wallet below checks that it is repeatable.
    EXPECT_EQ(secret_text(config->pqc_priv_hex).size(), 2 * 2528u);
    EXPECT_TRUE(config->db_path.empty());

    // Going back through the words must give the same keys and address, which is what makes the
    // mnemonic a full backup of them.
    auto restored = ring_wallet_config_from_mnemonic(&mainnet(), secret_text(config->mnemonic));
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(secret_text(restored->pqc_priv_hex), secret_text(config->pqc_priv_hex));
    EXPECT_EQ(restored->pqc_pub_hex, config->pqc_pub_hex);
    EXPECT_EQ(secret_text(restored->mlkem_priv_hex), secret_text(config->mlkem_priv_hex));
    EXPECT_EQ(restored->mlkem_pub_hex, config->mlkem_pub_hex);
    EXPECT_EQ(restored->address, config->address);
  }
}

TEST(Derivation, StreamIsTheSameWhateverTheReadSizes) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  DeterministicReader whole(seed);
  common::Bytes expected(100);
  whole.fill(expected);
  DeterministicReader pieces(seed);
  common::Bytes got;
  // The sizes add up to 100 and are chosen around the 32-byte blocks. 1 and 31 end exactly on the
  // first boundary, 0 reads nothing there, 33 runs one byte into block 2, and 35 goes on from
  // there into block 3.
  for (std::size_t n : {1u, 31u, 0u, 33u, 35u}) {
    common::Bytes part(n);
    pieces.fill(part);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
  // Block 0 is SHA-256(seed ‖ 0 as 8 bytes big-endian).
  common::Bytes block0(seed.begin(), seed.end());
  // Growing the 32-byte seed to 40 with zeros appends the counter value 0 as its 8 bytes.
  block0.resize(40, 0);
  const auto digest = primitives::sha256(block0);
  EXPECT_EQ(common::Bytes(expected.begin(), expected.begin() + 32), common::Bytes(digest.begin(), digest.end()));
}

TEST(Derivation, RefusesMissingParamsAndWrongSizes) {
  const common::Bytes entropy(32, 1);
  EXPECT_EQ(error_of(create_ring_wallet_config_from_entropy(nullptr, entropy)).message(), "nil params");
  EXPECT_EQ(error_of(create_ring_wallet_config_from_entropy(&mainnet(), common::Bytes(33, 1))).message(),
            "wallet entropy requires 32 bytes");
  testing::CountingRandom random;
  EXPECT_EQ(error_of(generate_ring_wallet_config(nullptr, random)).message(), "nil params");
  EXPECT_EQ(error_of(ensure_wallet_mlkem_from_entropy(nullptr, entropy)).message(), "nil ring wallet config");
  EXPECT_EQ(error_of(ensure_wallet_mlkem(nullptr, random)).message(), "nil ring wallet config");

  RingWalletConfig config;
  EXPECT_EQ(error_of(wallet_mlkem_pub_bytes(config)).message(), "wallet ML-KEM public key missing");
  config.mlkem_pub_hex = "zz";
  EXPECT_EQ(error_of(wallet_mlkem_pub_bytes(config)).message(), "bad wallet ML-KEM public key");
  // Valid hex that is one byte short, so the size test refuses it; "zz" above fails as hex.
  config.mlkem_pub_hex = std::string(2 * 1183, 'a');
  EXPECT_EQ(error_of(wallet_mlkem_pub_bytes(config)).message(), "bad wallet ML-KEM public key");
}

TEST(Derivation, MlkemFillKeepsPresentKeysAndFillsMissingOnes) {
  const auto& vector = testing::wallet_vectors().at("wallets").as_array()[0];
  RingWalletConfig config;
  ASSERT_TRUE(ensure_wallet_mlkem_from_entropy(&config, common::Bytes(32, 0)).has_value());
  EXPECT_EQ(secret_text(config.mlkem_priv_hex), testing::text_of(vector.at("mlkem_priv_hex")));
  const std::string before = config.mlkem_pub_hex;
  // Other entropy would derive another pair, so an unchanged public key shows that the present
  // keys were left alone.
  ASSERT_TRUE(ensure_wallet_mlkem_from_entropy(&config, common::Bytes(32, 5)).has_value());
  EXPECT_EQ(config.mlkem_pub_hex, before);

  // With both fields blank the pair must come from the random source, so it has the right size but
  // differs from the one derived above.
  RingWalletConfig random_config;
  testing::CountingRandom random;
  ASSERT_TRUE(ensure_wallet_mlkem(&random_config, random).has_value());
  EXPECT_EQ(wallet_mlkem_pub_bytes(random_config)->size(), 1184u);
  EXPECT_NE(random_config.mlkem_pub_hex, before);
}

}  // namespace
}  // namespace tarvel::wallet
