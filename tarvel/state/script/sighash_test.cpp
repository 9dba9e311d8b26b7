/*
 * Checks the digest against fixed answers for both inputs of one transaction, then checks that
 * witness data leaves it unchanged.
 */
#include "tarvel/state/script/sighash.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/state/script/witness_test_support.h"

namespace tarvel::script {
namespace {

// The transaction and known answers of scripts/gen_script_vectors.py.
constexpr std::string_view kTxHex =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffff"
    "ef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206"
    "000000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42db"
    "ee7e4dbe6a21b2d50ce2f0167faee04388ac11000000";

TEST(Bip143SighashAll, KnownAnswers) {
  auto parsed = wire::parse_tx_v1(*common::from_hex(kTxHex));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // A copy, because witness data is added to it further down.
  wire::TxV1 tx = parsed->tx;
  hash::KeyHash first_hash, second_hash;
  ASSERT_TRUE(common::from_hex_into("1d0f172a0ecb48aee1be1f2687d2963ae33f71a1", first_hash));
  // The second key hash is simply the bytes 0 to 19.
  for (std::size_t i = 0; i < second_hash.size(); ++i) second_hash[i] = std::uint8_t(i);
  const std::string first = "66883f1cf69c5520e58e5083ef1d6c273b1254edbd720873bfcd727c09d6b94b";
  const std::string second = "5b6e92cc8d4a76f505be8d8383c0d131f2944b53858c337a59327f1caf845f86";
  EXPECT_EQ(common::to_hex(bip143_sighash_all(tx, 1, testing::script_code(first_hash), 600'000'000)), first);
  // Uses input 0, another key hash and a spent value of 1, so the fields specific to an input all
  // differ from the first answer.
  EXPECT_EQ(common::to_hex(bip143_sighash_all(tx, 0, testing::script_code(second_hash), 1)), second);

  // Witness data is not signed.
  tx.tx_in[1].witness = {{1, 2, 3}};
  // Both fields are set on the very input being signed, where a digest that covered them would
  // change.
  tx.tx_in[1].witness_ext = {7, 0, 1, 9};
  EXPECT_EQ(common::to_hex(bip143_sighash_all(tx, 1, testing::script_code(first_hash), 600'000'000)), first);
}

}  // namespace
}  // namespace tarvel::script
