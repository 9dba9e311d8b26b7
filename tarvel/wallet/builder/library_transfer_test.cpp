// The send builder against the real library: one 64-ring transfer, proved, verified and scanned.
// Proof generation takes seconds, so this file asks everything of the one transfer it builds.

#include <gtest/gtest.h>

#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/library_transfer_test_support.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/scanner/scanner.h"

namespace tarvel::wallet {
namespace {

using testing::BuiltTransfer;
using testing::built_transfer;
using testing::kInput;
using testing::kOwnGidx;
using testing::kPaid;
using testing::kFee;

// Whether some 16-byte window of `secret` occurs in `haystack`.
bool shares_a_window(common::ByteSpan secret, common::ByteSpan haystack) {
  for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
    if (index_bytes(haystack, secret.subspan(at, 16))) return true;
  }
  return false;
}

TEST(LibraryTransfer, BuildsAVerifiedSixtyFourRingTransfer) {
  const BuiltTransfer& b = built_transfer();
  ASSERT_TRUE(b.input);
  ASSERT_TRUE(b.tx) << b.tx.error().message();
  EXPECT_TRUE(b.store.frozen(kOwnGidx));
  auto summary = muroknative::parse_murok_artifact_summary(b.tx->range_proof);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->input_count, 1u);
  EXPECT_EQ(summary->output_count, 2u);
  EXPECT_EQ(summary->ring_size, 64u);
  EXPECT_EQ(summary->fee, kFee);
  ASSERT_EQ(b.tx->vin.size(), 1u);
  EXPECT_EQ(b.tx->vin[0].key_image, summary->nullifiers[0]);
  // The key image the scanner stored with the input before any spend is the one its spend publishes.
  EXPECT_EQ(b.input->key_image, common::Bytes(b.tx->vin[0].key_image.begin(), b.tx->vin[0].key_image.end()));
  EXPECT_EQ(b.tx->vout, summary->outputs);

  // The receiver finds its payment and the sender its change, each with a witness that derives the
  // output's commitment, so both can be spent later.
  const struct {
    const char* name;
    const testing::WalletKeys& keys;
    std::size_t vout;
    std::uint64_t amount;
  } owners[] = {{"receiver", b.receiver, 0, kPaid}, {"sender's change", b.sender, 1, kInput - kPaid - kFee}};
  std::vector<OwnedOutput> found;
  for (const auto& c : owners) {
    const Scanner scanner{.mlkem_private_key = c.keys.private_seed};
    auto owned = scanner.scan_murok_v3_output(b.tx->vout[c.vout], 100 + c.vout, std::uint32_t(c.vout), Hash32{}, false);
    ASSERT_TRUE(owned) << c.name;
    EXPECT_EQ(owned->amount, c.amount) << c.name;
    EXPECT_EQ(owned->murok_asset_id, murokconsensus::native_asset_id()) << c.name;
    const auto derived =
        murokffi::derive_membership_commitment_v19(owned->murok_same_witness_seed, owned->murok_spend_secret);
    ASSERT_TRUE(derived.status) << c.name;
    EXPECT_EQ(derived.bytes, owned->murok_raw_commitment) << c.name;
    found.push_back(std::move(*owned));
  }
  const Scanner stranger{.mlkem_private_key = testing::wallet_keys(13).private_seed};
  EXPECT_FALSE(stranger.scan_murok_v3_output(b.tx->vout[0], 100, 0, Hash32{}, false));

  // Outside the sealed ciphertexts the artifact holds no 16-byte window of either witness. The public
  // ternary fee placeholder may share short runs with a ternary secret by chance, so windows it holds
  // are left aside.
  common::Bytes blanked = b.tx->range_proof;
  for (const common::Bytes& raw_note : summary->outputs_raw) {
    const auto note = parse_murok_encrypted_output_note(raw_note);
    ASSERT_TRUE(note);
    for (auto at = index_bytes(blanked, note->ciphertext); at; at = index_bytes(blanked, note->ciphertext)) {
      std::fill_n(blanked.begin() + std::ptrdiff_t(*at), note->ciphertext.size(), 0xFF);
    }
  }
  for (const OwnedOutput& o : found) {
    EXPECT_FALSE(shares_a_window(o.murok_same_witness_seed, blanked));
    EXPECT_FALSE(shares_a_window(o.murok_masking_seed, blanked));
    const common::ByteSpan secret = o.murok_spend_secret;
    for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
      const auto window = secret.subspan(at, 16);
      if (index_bytes(summary->fee_block_raw, window)) continue;
      ASSERT_FALSE(index_bytes(blanked, window)) << "spend secret window at " << at;
    }
  }
}

}  // namespace
}  // namespace tarvel::wallet
