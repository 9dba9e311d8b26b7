#include "tarvel/wallet/scanner/scanner.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// One mint output to the wallet of seed 3.
const muroknative::TxOutMurokNative& minted_output() {
  static const muroknative::TxOutMurokNative output = [] {
    EXPECT_TRUE(murokffi::global_init());
    testing::SplitMixRandom random;
    auto artifact = build_coinbase_mint_artifact_v3(777, testing::wallet_keys(3).public_key, 0, 1, 0, random);
    EXPECT_TRUE(artifact);
    return muroknative::parse_murok_artifact_summary(*artifact)->outputs.at(0);
  }();
  return output;
}

class KnownSends final : public SentTxLookup {
 public:
  Hash32 sent{};
  bool broken = false;
  common::Result<bool> is_known_sent_tx(const Hash32& txid) override {
    if (broken) return common::fail("database is locked");
    return txid == sent;
  }
};

TEST(Scanner, OnlyTheOwnersKeyFindsTheOutput) {
  KnownSends sends;
  sends.sent[0] = 0x5E;
  const Hash32 txid = sends.sent;
  const Scanner owner{.mlkem_private_key = testing::wallet_keys(3).private_seed, .sent_txs = &sends};
  auto found = owner.scan_murok_native_output_with_context(minted_output(), 42, 1, {}, txid, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const OwnedOutput& o = found->front();
  EXPECT_EQ(o.gidx, 42u);
  EXPECT_EQ(o.vout, 1u);
  EXPECT_EQ(o.txid, txid);
  EXPECT_EQ(o.amount, 777u);
  EXPECT_TRUE(o.is_change);
  EXPECT_TRUE(o.murok_v3);
  EXPECT_EQ(o.height, 0u);
  EXPECT_EQ(o.tx_pub_key, common::Bytes(32, 0));
  EXPECT_EQ(o.commitment, minted_output().commitment);
  EXPECT_EQ(o.murok_encrypted_note, minted_output().ecdh_info);
  EXPECT_FALSE(o.is_frozen);
  // The key image a spend of it will publish (that it is the one a transfer publishes, the
  // LibraryTransfer test shows).
  const auto key_image = murok_output_key_image(o.murok_spend_secret);
  ASSERT_TRUE(key_image);
  EXPECT_EQ(o.key_image, common::Bytes(key_image->begin(), key_image->end()));

  // Siblings change nothing; a second scan gives an equal record.
  const std::uint32_t sibling_indexes[] = {0, 2};
  const muroknative::TxOutMurokNative siblings[] = {minted_output(), {}};
  auto with_siblings = owner.scan_murok_native_output_with_context(minted_output(), 42, 1, sibling_indexes, txid, siblings);
  ASSERT_EQ(with_siblings->size(), 1u);
  EXPECT_EQ(with_siblings->front().murok_spend_secret, o.murok_spend_secret);
  EXPECT_EQ(with_siblings->front().murok_raw_commitment, o.murok_raw_commitment);

  // Not ours, and never an error: another wallet, an empty key, a malformed note.
  muroknative::TxOutMurokNative garbled = minted_output();
  garbled.ecdh_info.resize(40);
  const struct {
    const char* name;
    Scanner scanner;
    const muroknative::TxOutMurokNative* output;
  } foreign[] = {
      {"other wallet", {.mlkem_private_key = testing::wallet_keys(4).private_seed}, &minted_output()},
      {"empty key", {}, &minted_output()},
      {"malformed note", {.mlkem_private_key = testing::wallet_keys(3).private_seed}, &garbled},
  };
  for (const auto& c : foreign) {
    auto none = c.scanner.scan_murok_native_output_with_context(*c.output, 1, 0, {}, txid, {});
    ASSERT_TRUE(none) << c.name;
    EXPECT_TRUE(none->empty()) << c.name;
  }

  // A lookup that fails fails the scan of the wallet's own output (it cannot tell change from
  // income), and is not asked about anyone else's.
  sends.broken = true;
  auto failed = owner.scan_murok_native_output_with_context(minted_output(), 42, 1, {}, txid, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database is locked");
  const Scanner stranger{.mlkem_private_key = testing::wallet_keys(4).private_seed, .sent_txs = &sends};
  EXPECT_TRUE(stranger.scan_murok_native_output_with_context(minted_output(), 42, 1, {}, txid, {})->empty());
}

// The key image of a known spend secret (scripts/gen_key_image_vectors.py); a secret that is no
// encoded vector of the coefficient domain has none.
TEST(Scanner, KeyImageOfASpendSecret) {
  const testing::KnownKeyImage known = testing::known_key_image();
  EXPECT_EQ(murok_output_key_image(known.spend_secret), known.key_image);
  // The second polynomial's Q28 form flag (after its 3-byte vector field, 2-byte form field and
  // 3-byte Q28 field headers) set to the NTT form.
  common::Bytes ntt_form = known.spend_secret;
  ASSERT_EQ(ntt_form[ntt_form.size() / 2 + 8], 0x00);
  ntt_form[ntt_form.size() / 2 + 8] = 0x01;
  for (const common::Bytes& refused : {common::Bytes{}, common::Bytes{0x0A}, ntt_form}) {
    EXPECT_FALSE(murok_output_key_image(refused)) << common::to_hex(refused).substr(0, 16);
  }
}

TEST(Scanner, TxPubKeyEnvelope) {
  muroknative::TxOutMurokNative out;
  EXPECT_EQ(error_of(extract_tx_pub_key_from_output(nullptr)).message(), "nil output");
  out.ecdh_info = common::Bytes(32, 1);
  EXPECT_EQ(error_of(extract_tx_pub_key_from_output(&out)).message(),
            "missing tx pubkey in current MurokNativeTxV1 envelope");
  out.ecdh_info = common::Bytes(33, 0x0A);
  auto refused = extract_tx_pub_key_from_output(&out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "malformed ECDHInfo envelope: expected tag 0x01 got 0x0a");
  EXPECT_TRUE(refused.error().is(kMalformedEcdhInfoError));
  for (std::size_t i = 0; i < out.ecdh_info.size(); ++i) out.ecdh_info[i] = std::uint8_t(i);
  out.ecdh_info[0] = 0x01;
  auto key = extract_tx_pub_key_from_output(&out);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 1);
  EXPECT_EQ((*key)[31], 32);
}

class CountingMarker final : public SpendMarker {
 public:
  std::int64_t answer = 0;
  std::vector<common::Bytes> asked;
  common::Result<std::int64_t> mark_key_image_spent(common::ByteSpan key_image, const Hash32&, std::uint64_t) override {
    asked.emplace_back(key_image.begin(), key_image.end());
    return answer;
  }
};

TEST(Scanner, SpentPassReadsKeyImagesFromProofBlobs) {
  std::vector<std::string> lines;
  common::Logger log([&](std::string_view line) { lines.emplace_back(line); });
  muroknative::MurokNativeTxV1 tx;
  tx.version = 2;
  common::Bytes blob(40);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = std::uint8_t(i);
  tx.murok_membership_proofs = {common::Bytes(39, 9), blob};
  CountingMarker marker;
  scan_spent(&tx, 5, &marker, &log);
  ASSERT_EQ(marker.asked.size(), 1u);  // the 39-byte blob is passed over
  EXPECT_EQ(marker.asked[0], common::Bytes(blob.begin() + 8, blob.end()));
  EXPECT_TRUE(lines.empty());  // an unknown key image marks nothing and logs nothing
  marker.answer = 1;
  scan_spent(&tx, 5, &marker, &log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Detected spent: key image " + common::to_hex(marker.asked[0]) + " spent in tx " +
                          common::to_hex(muroknative::tx_id(tx)) + "\n");
  scan_spent(nullptr, 5, &marker, &log);
  scan_spent(&tx, 5, nullptr, &log);
  EXPECT_EQ(marker.asked.size(), 2u);
}

}  // namespace
}  // namespace tarvel::wallet
